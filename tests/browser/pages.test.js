// The pages of the real binary in headless chromium: the home page, a
// search typed and submitted, the results from the fake engines, the
// fragment swap, the stored dark theme before first paint, the preferences
// kept in local storage, a phone-wide viewport, favicons and pictures that
// all come from quarn's own origin, tabs that search their category, the
// image grid, suggestions chosen by keyboard, and no policy violation on
// any page. Screenshots go to QUARN_BROWSER_ARTIFACTS.
//
//   QUARN_BINARY=build/cmd/quarn/quarn QUARN_BROWSER_ARTIFACTS=out node --test tests/browser/
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { freePort, startFake, startQuarn, startBrowser } = require('./harness');

const binary = process.env.QUARN_BINARY;
const artifacts = path.resolve(process.env.QUARN_BROWSER_ARTIFACTS || 'browser-artifacts');
const NARROW = { width: 390, height: 844 };
const DESKTOP = { width: 1280, height: 900 };

describe('pages in chromium', { timeout: 180000 }, () => {
  let fake, quarn, browser, page, base;
  // The pages visited, to check each one for policy violations at the end.
  const visited = [];

  async function open(target) {
    const resp = await page.goto(base + target, { waitUntil: 'load' });
    await collect();
    return resp;
  }
  // Violations seen by the page's own listener since it loaded.
  async function collect() {
    const v = await page.evaluate(() => window.__violations || []);
    visited.push({ url: page.url(), violations: v });
  }
  async function shot(name) {
    await page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
  }
  async function noHorizontalScroll() {
    return page.evaluate(() => ({
      scroll: document.documentElement.scrollWidth,
      viewport: window.innerWidth,
    }));
  }

  before(async () => {
    assert.ok(binary && fs.existsSync(binary), `QUARN_BINARY must name the built binary, got ${binary}`);
    fs.mkdirSync(artifacts, { recursive: true });
    const port = await freePort();
    fake = await startFake();
    quarn = await startQuarn(binary, fake.origin, port);
    base = quarn.origin;
    browser = await startBrowser();
    page = browser.context.pages()[0] || (await browser.context.newPage());
    page.setDefaultTimeout(15000);
  });

  after(async () => {
    if (browser) await browser.close();
    if (quarn) quarn.stop();
    if (fake) fake.server.close();
  });

  it('serves the home page under the security policy', async () => {
    const resp = await open('/');
    assert.equal(resp.status(), 200);
    assert.match(resp.headers()['content-security-policy'], /^default-src 'self'; /);
    assert.equal(await page.title(), 'quarn');
    // The browser moves focus to an autofocus field at its next rendering
    // step after the load, so wait for it (bounded by the page timeout).
    await page.waitForFunction(() => document.activeElement && document.activeElement.name === 'q');
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.name), 'q');
    assert.equal(await page.locator('.home-tagline').innerText(), 'Private meta-search, powered by open source.');
    await shot('home-desktop');
  });

  it('shows the fake engines\' results for a typed and submitted query', async () => {
    await open('/');
    await page.locator('input[name="q"]').fill('cats');
    await Promise.all([page.waitForURL(/\/search\?q=cats$/), page.keyboard.press('Enter')]);
    await collect();
    assert.equal(await page.title(), 'cats — quarn');
    const titles = await page.locator('.result_header a').allInnerTexts();
    assert.ok(titles.includes('cats result 1'), titles.join(' | '));
    assert.ok(titles.includes('cats'), 'the local wikipedia row: ' + titles.join(' | '));
    assert.ok(titles.includes('cats video'), titles.join(' | '));
    assert.equal(await page.locator('.video-result').count(), 1);
    const answers = await page.locator('#answers').innerText();
    assert.match(answers, /cats answer as text/);
    assert.match(answers, /cats answer as object/);
    assert.equal(await page.locator('.header-search input[name="q"]').inputValue(), 'cats');
    assert.ok(fake.requests.includes('POST /search'));
    assert.ok(fake.requests.includes('GET /en/api/rest_v1/page/summary/cats'));
  });

  it('keeps result text as text and script links dead', async () => {
    await open('/search?q=cats');
    assert.equal(await page.locator('a[href^="javascript:"], a[href^="data:"]').count(), 0);
    const script = page.locator('.result_header a', { hasText: 'Script link' });
    assert.equal(await script.count(), 1);
    assert.ok(!/^javascript:/i.test(await script.evaluate((a) => a.href)));
    const tagged = page.locator('.result_header a', { hasText: 'not bold' });
    assert.equal(await tagged.innerText(), '<b>not bold</b>');
    assert.equal(await tagged.locator('b').count(), 0);
    assert.equal(await page.locator('.result img[src="x"]').count(), 0);
  });

  it('swaps in the results fragment of an HX-Request', async () => {
    await open('/search?q=cats');
    const got = await page.evaluate(async () => {
      const r = await fetch('/search?q=dogs&format=html', { headers: { 'HX-Request': 'true' } });
      const text = await r.text();
      const target = document.querySelector('.results-content');
      if (!target) return { status: r.status, text, missing: document.documentElement.outerHTML.slice(0, 2000) };
      target.innerHTML = text;
      return { status: r.status, type: r.headers.get('content-type'), text };
    });
    assert.equal(got.status, 200);
    assert.equal(got.type, 'text/html; charset=utf-8');
    assert.doesNotMatch(got.text, /<html|<head|<footer/i);
    const titles = await page.locator('.results-content .result_header a').allInnerTexts();
    assert.ok(titles.includes('dogs result 1'), titles.join(' | '));
    assert.ok(!titles.includes('cats result 1'));
    assert.equal(await page.locator('header.site-header').count(), 1);
    assert.equal(await page.locator('footer').count(), 1);
    await collect();
  });

  it('applies the stored dark theme before the first paint', async () => {
    await open('/');
    await page.evaluate(() => localStorage.setItem('quarn-theme', 'dark'));
    // Records the theme when <body> first appears and at the first frame,
    // both before anything of the page is painted.
    const probe = () => {
      window.__themeAtBody = null;
      window.__themeAtFrame = null;
      new MutationObserver((_, obs) => {
        if (document.body && window.__themeAtBody === null) {
          window.__themeAtBody = document.documentElement.getAttribute('data-theme');
          obs.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
      requestAnimationFrame(() => { window.__themeAtFrame = document.documentElement.getAttribute('data-theme'); });
    };
    await page.addInitScript(probe);
    await open('/search?q=cats');
    // The first frame's callback may still be pending when the load ends.
    await page.waitForFunction(() => window.__themeAtFrame !== null);
    const seen = await page.evaluate(() => ({ body: window.__themeAtBody, frame: window.__themeAtFrame }));
    assert.deepEqual(seen, { body: 'dark', frame: 'dark' });
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(15, 15, 15)');
    // The result title keeps its blue in both themes.
    assert.equal(await page.locator('.result_header a').first().evaluate((a) => getComputedStyle(a).color),
      'rgb(37, 99, 235)');
    await shot('results-desktop-dark');
    await page.setViewportSize(NARROW);
    await shot('results-narrow-dark');
    await page.setViewportSize(DESKTOP);
    await page.evaluate(() => localStorage.removeItem('quarn-theme'));
    await open('/search?q=cats');
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'light');
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(255, 255, 255)');
    await shot('results-desktop-light');
  });

  it('stores the preferences in the browser and restores them on reload', async () => {
    await open('/preferences');
    await page.evaluate(() => localStorage.clear());
    await page.reload();
    await collect();
    await shot('preferences-desktop');
    assert.equal(await page.locator('.theme-btn.active').innerText(), 'Light');

    await page.locator('.theme-btn[data-theme="dark"]').click();
    assert.equal(await page.evaluate(() => localStorage.getItem('quarn-theme')), 'dark');
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');

    await page.locator('input[name="engine"][value="google"]').uncheck();
    await page.locator('input[name="engine"][value="github"]').check();
    const [resp] = await Promise.all([
      page.waitForResponse((r) => r.url() === `${base}/preferences` && r.request().method() === 'POST'),
      page.locator('button.btn-primary').click(),
    ]);
    assert.equal(resp.status(), 302);
    assert.equal(resp.headers().location, '/preferences');
    await page.waitForLoadState('load');
    await collect();

    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('quarn-engines')));
    assert.deepEqual(stored.map((e) => e.id),
      ['google', 'duckduckgo', 'bing', 'brave', 'wikipedia', 'github', 'reddit', 'youtube']);
    assert.equal(stored.find((e) => e.id === 'google').enabled, false);
    assert.equal(stored.find((e) => e.id === 'github').enabled, true);

    await page.reload();
    await collect();
    assert.equal(await page.locator('input[name="engine"][value="github"]').isChecked(), true);
    assert.equal(await page.locator('input[name="engine"][value="google"]').isChecked(), false);
    assert.equal(await page.locator('input[name="engine"][value="bing"]').isChecked(), true);
    assert.equal(await page.locator('.theme-btn.active').innerText(), 'Dark');
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');
    await shot('preferences-desktop-dark');
    await page.evaluate(() => localStorage.clear());
  });

  it('shows the engine statistics in both themes', async () => {
    await open('/search?q=cats');
    const resp = await open('/stats');
    assert.equal(resp.status(), 200);
    assert.equal(await page.title(), 'quarn');
    const rows = await page.locator('.stats-table tbody tr').count();
    assert.ok(rows >= 15, `${rows} engine rows`);
    const wiki = page.locator('.stats-table tbody tr', { has: page.locator('th', { hasText: /^wikipedia$/ }) });
    assert.equal(await wiki.count(), 1);
    assert.notEqual(await wiki.locator('td[data-label="OK"]').innerText(), '0');
    // The table sits on the page's own surface colours.
    const bg = () => page.evaluate(() => getComputedStyle(document.querySelector('.stats-table')).backgroundColor);
    const light = await bg();
    await shot('stats-desktop-light');
    await page.evaluate(() => localStorage.setItem('quarn-theme', 'dark'));
    await open('/stats');
    assert.notEqual(await bg(), light);
    await shot('stats-desktop-dark');
    await page.evaluate(() => localStorage.removeItem('quarn-theme'));
  });

  it('fits a 390 px wide screen without scrolling sideways', async () => {
    await page.setViewportSize(NARROW);
    try {
      for (const [target, name] of [['/', 'home-narrow'], ['/search?q=cats', 'results-narrow-light'],
        ['/preferences', 'preferences-narrow'], ['/stats', 'stats-narrow']]) {
        await open(target);
        const m = await noHorizontalScroll();
        assert.ok(m.scroll <= m.viewport, `${target}: content ${m.scroll}px wide in a ${m.viewport}px viewport`);
        await shot(name);
      }
    } finally {
      await page.setViewportSize(DESKTOP);
    }
  });

  // Requests the page made since `mark` (an index into browser.requested).
  const since = (mark) => browser.requested.slice(mark);
  async function picturesLoaded(selector) {
    return page.locator(selector).evaluateAll((imgs) => imgs.map((i) => ({
      src: i.getAttribute('src'), ok: i.complete && i.naturalWidth > 0,
    })));
  }
  async function inThemes(name, action) {
    for (const theme of ['light', 'dark']) {
      // Stored for pages still to load, and applied to this one as it is.
      await page.evaluate((t) => {
        localStorage.setItem('quarn-theme', t);
        document.documentElement.setAttribute('data-theme', t);
      }, theme);
      for (const [size, label] of [[DESKTOP, 'desktop'], [NARROW, 'narrow']]) {
        await page.setViewportSize(size);
        await action();
        await shot(`${name}-${label}-${theme}`);
      }
    }
    await page.setViewportSize(DESKTOP);
    await page.evaluate(() => {
      localStorage.removeItem('quarn-theme');
      document.documentElement.setAttribute('data-theme', 'light');
    });
  }

  it('takes every favicon and picture from its own origin', async () => {
    const mark = browser.requested.length;
    const resp = await open('/search?q=cats');
    assert.match(resp.headers()['content-security-policy'], /; img-src 'self' data:; /);
    await page.locator('.result-favicon').first().scrollIntoViewIfNeeded();
    await page.waitForFunction(() => [...document.querySelectorAll('img')].every((i) => i.complete));
    const icons = await picturesLoaded('img.result-favicon');
    assert.ok(icons.length >= 8, JSON.stringify(icons));
    for (const icon of icons) {
      assert.match(icon.src, /^\/favicon\/[a-z0-9.-]+$/);
      assert.ok(icon.ok, `${icon.src} did not load`);
    }
    const thumbs = await picturesLoaded('.video-result img');
    assert.equal(thumbs.length, 1);
    assert.match(thumbs[0].src, /^\/image_proxy\?url=http%3A%2F%2F127\.0\.0\.1%3A\d+%2Fthumb%2Fvideo\.png&h=[0-9a-f]{64}$/);
    assert.ok(thumbs[0].ok);
    const elsewhere = since(mark).filter((u) => new URL(u).origin !== base);
    assert.deepEqual(elsewhere, []);
    // Only the host name reached the favicon service.
    assert.ok(fake.requests.includes('GET /s2/favicons'));
  });

  it('names the engines that did not answer under the results', async () => {
    await open('/search?q=cats');
    const line = page.locator('.unresponsive-engines');
    assert.equal(await line.innerText(), 'Did not answer: startpage (timeout <after 3s>)');
    assert.equal(await line.locator('after').count(), 0);
  });

  it('searches the category of a tab it moves to', async () => {
    await open('/search?q=cats');
    assert.equal(await page.locator('.category-tab.active').innerText(), 'All');
    await Promise.all([page.waitForURL(/category=it&categories=it$/), page.locator('.category-tab', { hasText: 'IT' }).click()]);
    await collect();
    assert.equal(await page.locator('.category-tab.active').innerText(), 'IT');
    assert.equal(await page.locator('.header-search input[name="q"]').inputValue(), 'cats');
    await Promise.all([page.waitForURL(/category=$/), page.locator('.category-tab', { hasText: 'All' }).click()]);
    await collect();
    assert.equal(await page.locator('.category-tab.active').innerText(), 'All');
  });

  it('shows image results in the grid, pictures through the proxy', async () => {
    await open('/search?q=cats');
    await Promise.all([page.waitForURL(/category=images&categories=images$/),
      page.locator('.category-tab', { hasText: 'Images' }).click()]);
    await collect();
    await inThemes('images', async () => {
      const mark = browser.requested.length;
      await page.reload();
      await collect();
      assert.equal(await page.locator('.image-grid .image-result').count(), 12);
      for (const img of await page.locator('.image-grid img').all()) await img.scrollIntoViewIfNeeded();
      await page.waitForFunction(() => [...document.querySelectorAll('.image-grid img')].every((i) => i.complete));
      const pics = await picturesLoaded('.image-grid img');
      assert.ok(pics.every((p) => p.ok && p.src.startsWith('/image_proxy?url=')), JSON.stringify(pics));
      assert.equal(await page.locator('.image-error').count(), 0);
      assert.deepEqual(since(mark).filter((u) => new URL(u).origin !== base), []);
      const m = await noHorizontalScroll();
      assert.ok(m.scroll <= m.viewport, `grid ${m.scroll}px wide in a ${m.viewport}px viewport`);
    });
  });

  it('offers suggestions while typing, chosen by keyboard', async () => {
    await open('/');
    const box = page.locator('.search-form input[name="q"]');
    assert.equal(await box.getAttribute('role'), 'combobox');
    assert.equal(await box.getAttribute('aria-expanded'), 'false');
    const asked = [];
    let inFlight = 0;
    let mostInFlight = 0;
    const isSuggestion = (r) => r.url().includes('/autocompleter');
    const onRequest = (r) => {
      if (!isSuggestion(r)) return;
      asked.push(new URL(r.url()).searchParams.get('q'));
      mostInFlight = Math.max(mostInFlight, ++inFlight);
    };
    const onDone = (r) => { if (isSuggestion(r)) inFlight--; };
    page.on('request', onRequest);
    page.on('requestfinished', onDone);
    page.on('requestfailed', onDone);
    try {
      await box.pressSequentially('cat');
      const list = page.locator('#' + await box.getAttribute('aria-controls'));
      await list.waitFor({ state: 'visible' });
      // Keys pressed within the pause ask nothing; never two at once.
      assert.equal(asked[asked.length - 1], 'cat');
      assert.ok(asked.length <= 3 && asked.every((q) => 'cat'.startsWith(q)), asked.join(' | '));
      assert.ok(mostInFlight <= 1, `${mostInFlight} suggestion requests at once`);
      assert.equal(await box.getAttribute('aria-expanded'), 'true');
      assert.deepEqual(await list.locator('[role="option"]').allInnerTexts(), ['cat one', 'cat two', 'cat <three>']);

      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      const second = list.locator('[role="option"]').nth(1);
      assert.equal(await second.getAttribute('aria-selected'), 'true');
      assert.equal(await box.getAttribute('aria-activedescendant'), await second.getAttribute('id'));
      assert.equal(await box.inputValue(), 'cat two');
      await page.keyboard.press('ArrowUp');
      assert.equal(await box.inputValue(), 'cat one');
      await inThemes('suggestions', async () => {});
      await page.keyboard.press('Escape');
      assert.equal(await list.isVisible(), false);
      assert.equal(await box.inputValue(), 'cat');
      assert.equal(await box.getAttribute('aria-expanded'), 'false');

      await page.keyboard.press('ArrowDown');  // open again
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      assert.equal(await box.inputValue(), 'cat <three>');
      await Promise.all([page.waitForURL(/\/search\?q=cat\+%3Cthree%3E$/), page.keyboard.press('Enter')]);
      await collect();
      assert.equal(await page.locator('.header-search input[name="q"]').inputValue(), 'cat <three>');
    } finally {
      page.off('request', onRequest);
      page.off('requestfinished', onDone);
      page.off('requestfailed', onDone);
    }
  });

  it('searches from the box without its script', async () => {
    await page.route('**/static/js/autocomplete.js', (route) => route.abort());
    try {
      await open('/');
      const box = page.locator('.search-form input[name="q"]');
      assert.equal(await box.getAttribute('role'), null);
      await box.fill('dogs');
      await Promise.all([page.waitForURL(/\/search\?q=dogs$/), page.keyboard.press('Enter')]);
      await collect();
      assert.ok((await page.locator('.result_header a').allInnerTexts()).includes('dogs result 1'));
    } finally {
      await page.unroute('**/static/js/autocomplete.js');
    }
  });

  it('reports no policy violation or script error on any page and loads nothing from outside', async () => {
    assert.ok(visited.length >= 10, `only ${visited.length} pages checked`);
    const bad = visited.filter((v) => v.violations.length > 0);
    assert.deepEqual(bad, []);
    assert.deepEqual(browser.problems, []);
    assert.deepEqual(browser.outside, []);
    // Not even the fake on loopback: every request went to quarn.
    assert.deepEqual(browser.requested.filter((u) => new URL(u).origin !== base), []);
  });
});
