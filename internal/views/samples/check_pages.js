// Checks the sample pages in headless chromium, served with the service's
// Content-Security-Policy: no policy violations or script errors, the theme
// tokens and the narrow-screen rules, the preferences page's script and
// settings.js with its panel. Usage (playwright-core from npm on NODE_PATH):
//   internal/views/samples/shoot.sh BUILD_DIR /tmp/pages
//   NODE_PATH=/path/to/node_modules node internal/views/samples/check_pages.js /tmp/pages
// Prints "N passed, N failed" and exits non-zero on a failure.
const { chromium } = require('playwright-core');
const http = require('http');
const fs = require('fs');
const path = require('path');
const ROOT = path.resolve(process.argv[2] || '.');
const CSP = "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self' https: data:; connect-src 'self'; font-src 'self'; frame-ancestors 'none'; base-uri 'self'; form-action 'self'";
const types = { '.html': 'text/html; charset=utf-8', '.css': 'text/css', '.js': 'text/javascript', '.svg': 'image/svg+xml' };
const server = http.createServer((req, res) => {
  let p = req.url.split('?')[0];
  if (req.method === 'POST' && p === '/preferences') { res.writeHead(302, { Location: '/preferences' }); return res.end(); }
  if (p === '/preferences') p = '/preferences.html';
  const file = path.join(ROOT, p);
  if (!file.startsWith(ROOT) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) { res.writeHead(404); return res.end(); }
  res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream', 'Content-Security-Policy': CSP });
  fs.createReadStream(file).pipe(res);
});
let failures = 0, passes = 0;
function check(name, cond, extra) { if (cond) passes++; else { failures++; console.log('FAIL', name, extra === undefined ? '' : JSON.stringify(extra)); } }
server.listen(0, '127.0.0.1', async () => {
  const base = `http://127.0.0.1:${server.address().port}`;
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: process.getuid() === 0 ? ['--no-sandbox'] : [] });
  try {
    const ctx = await browser.newContext();
    const page = await ctx.newPage();
    const violations = [];
    page.on('console', m => { if (/Content Security Policy|Refused/.test(m.text())) violations.push(m.text()); });
    page.on('pageerror', e => violations.push('error: ' + e.message));

    for (const name of ['index', 'results', 'images', 'empty', 'preferences']) {
      await page.goto(`${base}/${name}.html`);
    }
    check('no CSP violations or script errors', violations.length === 0, violations);

    await page.goto(`${base}/results.html`);
    const title = () => page.$eval('.result_header a', a => getComputedStyle(a).color);
    check('title blue light', (await title()) === 'rgb(37, 99, 235)', await title());
    check('indicator hidden', await page.$eval('.htmx-indicator', e => getComputedStyle(e).display) === 'none');
    await page.evaluate(() => localStorage.setItem('quarn-theme', 'dark'));
    await page.reload();
    check('frame applies stored dark', await page.evaluate(() => document.documentElement.dataset.theme) === 'dark');
    check('dark bg', await page.evaluate(() => getComputedStyle(document.body).backgroundColor) === 'rgb(15, 15, 15)');
    check('title blue dark', (await title()) === 'rgb(37, 99, 235)', await title());
    const accent = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim());
    check('dark accent', accent === '#14b8a6', accent);
    for (const [w, hidden] of [[600, true], [601, false]]) {
      await page.setViewportSize({ width: w, height: 800 });
      const d = await page.$eval('.results-logo', e => getComputedStyle(e).display);
      check(`results logo at ${w}`, (d === 'none') === hidden, d);
      const dir = await page.$eval('.results-header', e => getComputedStyle(e).flexDirection);
      check(`results header at ${w}`, (dir === 'column') === hidden, dir);
    }
    await page.setViewportSize({ width: 1280, height: 900 });
    // No page scrolls sideways on a phone.
    for (const name of ['index', 'results', 'images', 'empty', 'preferences']) {
      await page.setViewportSize({ width: 390, height: 844 });
      await page.goto(`${base}/${name}.html`);
      const over = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      check(`${name} fits 390px`, over <= 0, over);
    }
    await page.setViewportSize({ width: 1280, height: 900 });

    // Preferences page script.
    await page.evaluate(() => { localStorage.clear(); });
    await page.goto(`${base}/preferences`);
    check('light active by default', await page.$eval('.theme-btn[data-theme="light"]', b => b.classList.contains('active')));
    await page.evaluate(() => {
      localStorage.setItem('quarn-theme', 'dark');
      localStorage.setItem('quarn-engines', JSON.stringify([{ id: 'github', enabled: true }, { id: 'google', enabled: false }]));
    });
    await page.reload();
    check('dark active after load', await page.$eval('.theme-btn[data-theme="dark"]', b => b.classList.contains('active')));
    check('light not active', !(await page.$eval('.theme-btn[data-theme="light"]', b => b.classList.contains('active'))));
    check('root dark', await page.evaluate(() => document.documentElement.dataset.theme) === 'dark');
    check('hidden theme field', await page.$eval('#theme-input', i => i.value) === 'dark');
    const boxes = () => page.$$eval('input[name="engine"]', bs => bs.map(b => [b.value, b.checked]));
    const b1 = Object.fromEntries(await boxes());
    check('github ticked', b1.github === true, b1);
    check('google cleared', b1.google === false, b1);
    check('others keep markup', b1.bing === true && b1.reddit === false, b1);
    await page.click('.theme-btn[data-theme="light"]');
    check('click stores light', await page.evaluate(() => localStorage.getItem('quarn-theme')) === 'light');
    check('click sets root', await page.evaluate(() => document.documentElement.dataset.theme) === 'light');
    check('theme click does not submit', page.url().endsWith('/preferences'));
    await page.click('input[value="youtube"]');
    await Promise.all([page.waitForNavigation(), page.click('.btn-primary')]);
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('quarn-engines')));
    check('eight engines stored in order', stored.map(e => e.id).join(',') === 'google,duckduckgo,bing,brave,wikipedia,github,reddit,youtube', stored);
    check('youtube enabled stored', stored[7].enabled === true && stored[0].enabled === false, stored);
    check('back on preferences', page.url().endsWith('/preferences'), page.url());

    // settings.js on a page with its panel.
    fs.writeFileSync(path.join(ROOT, 'panel.html'), `<!DOCTYPE html><html><head><link rel="stylesheet" href="static/css/quarn.css"></head><body>
      <button id="settings-trigger">Settings</button><button id="settings-trigger-mobile">S</button><input id="engines-input" type="hidden">
      <a href="#" id="outside">outside</a>
      <div id="settings-popover"><button class="settings-popover-close">Close</button><div class="settings-popover-body"></div></div>
      <script src="static/js/settings.js"></script></body></html>`);
    const load = async (stored) => {
      await page.goto(`${base}/panel.html`);
      await page.evaluate((s) => { localStorage.clear(); if (s !== null) localStorage.setItem('quarn_prefs', s); }, stored);
      await page.reload();
      return page.evaluate(() => window.quarnSettings.loadPrefs());
    };
    const all = 'wikipedia,arxiv,crossref,braveapi,qwant,duckduckgo,github,reddit,bing';
    let p = await load(JSON.stringify({ theme: 'dark' }));
    check('missing engines default', p.engines.join(',') === all && p.theme === 'dark' && p.safeSearch === 'moderate', p);
    check('dark applied by settings.js', await page.evaluate(() => document.documentElement.getAttribute('data-theme')) === 'dark');
    check('engines input synced', await page.$eval('#engines-input', i => i.value) === all);
    p = await load('{not json');
    check('invalid json defaults', p.theme === 'system' && p.engines.length === 9 && p.format === 'html', p);
    check('system removes attribute', await page.evaluate(() => document.documentElement.hasAttribute('data-theme')) === false);
    p = await load(JSON.stringify({ engines: ['bing'] }));
    check('panel closed at start', await page.$eval('#settings-popover', e => e.dataset.open) === 'false');
    await page.click('#settings-trigger');
    check('panel opens', await page.$eval('#settings-popover', e => e.dataset.open) === 'true');
    check('trigger expanded', await page.$eval('#settings-trigger', e => e.getAttribute('aria-expanded')) === 'true');
    check('focus in panel', await page.evaluate(() => document.getElementById('settings-popover').contains(document.activeElement)));
    const sections = await page.$$eval('.settings-popover-body .pref-section-title', hs => hs.map(h => h.textContent));
    check('three sections', sections.join('|') === 'Appearance|Engines|Search Defaults', sections);
    await page.click('input[name="engine"][value="bing"]');
    const after = JSON.parse(await page.evaluate(() => localStorage.getItem('quarn_prefs') || 'null'));
    check('unticking the last engine stores nothing empty', after === null || after.engines.length > 0, after);
    check('last engine box ticked again', await page.$eval('input[name="engine"][value="bing"]', b => b.checked));
    await page.click('input[name="engine"][value="github"]');
    const after2 = JSON.parse(await page.evaluate(() => localStorage.getItem('quarn_prefs')));
    check('ticking stores list', after2.engines.join(',') === 'github,bing', after2);
    check('engines field updated', await page.$eval('#engines-input', i => i.value) === 'github,bing');
    await page.click('.theme-btn[data-theme-choice="dark"]');
    check('panel theme stored', JSON.parse(await page.evaluate(() => localStorage.getItem('quarn_prefs'))).theme === 'dark');
    // Tab wraps inside the panel.
    const focusables = await page.$$eval('#settings-popover button, #settings-popover input, #settings-popover select', es => es.length);
    for (let i = 0; i < focusables + 1; i++) await page.keyboard.press('Tab');
    check('tab stays in panel', await page.evaluate(() => document.getElementById('settings-popover').contains(document.activeElement)));
    await page.keyboard.press('Shift+Tab');
    check('shift-tab stays in panel', await page.evaluate(() => document.getElementById('settings-popover').contains(document.activeElement)));
    await page.keyboard.press('Escape');
    check('escape closes', await page.$eval('#settings-popover', e => e.dataset.open) === 'false');
    const ae = await page.evaluate(() => document.activeElement.outerHTML.slice(0,80)); check('focus back on trigger', ae.includes('id="settings-trigger"'), ae);
    await page.click('#settings-trigger');
    await page.click('#outside');
    check('outside click closes', await page.$eval('#settings-popover', e => e.dataset.open) === 'false');
    await page.click('#settings-trigger');
    await page.click('.settings-popover-close');
    check('close button closes', await page.$eval('#settings-popover', e => e.dataset.open) === 'false');
    await page.click('#settings-trigger');
    await page.click('#settings-trigger');
    check('trigger toggles', await page.$eval('#settings-popover', e => e.dataset.open) === 'false');
    check('no script errors on panel page', violations.length === 0, violations);
    fs.unlinkSync(path.join(ROOT, 'panel.html'));
  } finally {
    await browser.close();
    server.close();
    console.log(`${passes} passed, ${failures} failed`);
    process.exitCode = failures ? 1 : 0;
  }
});
