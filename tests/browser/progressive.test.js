// The results page sent as the engines answer, in headless chromium: the
// first rows show while the slow engine (Crossref, held by the fake until
// the test lets it answer) is still pending, and the finished page looks
// like the page sent whole: the same boxes in the same places, light and
// dark, desktop and phone wide, with and without scripts. Screenshots go to
// QUARN_BROWSER_ARTIFACTS.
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
const TARGET = '/search?q=cats&engines=wikipedia,crossref,bing';

// Every box the results show, placed by the page: what it is, its text and
// where it is drawn, sorted by place (the streamed page has some blocks
// later in the document than the whole page, drawn in the same place).
async function layout(page) {
  // Every image loaded or failed first (a result icon that fails is hidden),
  // so both pages are measured in the same state.
  await page.evaluate(() => Promise.all([...document.images].map((img) => {
    img.loading = 'eager';
    if (img.complete) return null;
    return new Promise((done) => {
      img.addEventListener('load', done, { once: true });
      img.addEventListener('error', done, { once: true });
    });
  })));
  return page.evaluate(() => {
    const boxes = [];
    for (const el of document.querySelectorAll('.results-container *')) {
      if (el.matches('script, .results-stream, .results-lead')) continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      const own = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent.trim()).filter((t) => t)
        .join(' ');
      boxes.push(`${Math.round(r.y + window.scrollY)} ${Math.round(r.x)} ${Math.round(r.width)}x${Math.round(r.height)} ` +
        `${el.tagName.toLowerCase()}.${el.className} ${own.slice(0, 60)}`);
    }
    return boxes.sort();
  });
}

describe('results page sent as the engines answer', { timeout: 180000 }, () => {
  let fake, streamed, whole, browser, noScript;

  // Opens `target` on `base` and lets the slow engine answer once it has
  // been asked; resolves when the page has loaded.
  async function openReleased(page, base, target) {
    const nav = page.goto(base + target, { waitUntil: 'load' });
    while (fake.slowPending() === 0) await new Promise((r) => setTimeout(r, 10));
    fake.releaseSlow();
    return nav;
  }
  async function shot(page, name) {
    await page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
  }

  before(async () => {
    assert.ok(binary && fs.existsSync(binary), `QUARN_BINARY must name the built binary, got ${binary}`);
    fs.mkdirSync(artifacts, { recursive: true });
    const [streamedPort, wholePort] = [await freePort(), await freePort()];
    fake = await startFake(() => `http://127.0.0.1:${streamedPort}`);
    const local = ['wikipedia', 'crossref'];
    streamed = await startQuarn(binary, fake.origin, streamedPort, { local, progressive: true });
    whole = await startQuarn(binary, fake.origin, wholePort, { local, progressive: false });
    browser = await startBrowser();
    noScript = await startBrowser({ javaScriptEnabled: false });
  });

  after(async () => {
    if (fake) fake.releaseSlow();
    for (const b of [browser, noScript]) if (b) await b.close();
    for (const q of [streamed, whole]) if (q) q.stop();
    if (fake) fake.server.close();
  });

  it('shows the first rows while the slow engine is still pending', async () => {
    const page = browser.context.pages()[0] || (await browser.context.newPage());
    page.setDefaultTimeout(15000);
    await page.goto(streamed.origin + TARGET, { waitUntil: 'commit' });
    const wiki = page.locator('.result_header a', { hasText: /^cats$/ });
    await wiki.waitFor({ state: 'visible' });
    assert.equal(fake.slowPending(), 1, 'Crossref has not answered yet');
    assert.equal(await page.locator('.result_header a', { hasText: 'a slow study' }).count(), 0);
    assert.equal(await page.locator('.header-search input[name="q"]').inputValue(), 'cats');
    assert.equal(await page.locator('.category-tab.active').innerText(), 'All');
    assert.equal(await page.locator('#streamProgress').innerText(), '1 of 3 engines answered…');
    assert.equal(await page.locator('footer').count(), 0);
    await shot(page, 'progressive-pending-desktop-light');

    const loaded = page.waitForEvent('load');
    fake.releaseSlow();
    await loaded;
    assert.equal(await page.locator('#streamProgress').count(), 0);
    assert.equal(await page.locator('.result_header a', { hasText: 'a slow study' }).count(), 1);
    // The count sits above the rows, as on the whole page.
    const meta = await page.locator('.results-meta').boundingBox();
    const first = await page.locator('.result').first().boundingBox();
    assert.ok(meta.y < first.y, `count at ${meta.y}, first row at ${first.y}`);
    assert.deepEqual(browser.problems, []);
  });

  for (const theme of ['light', 'dark']) {
    for (const [width, viewport] of [['desktop', DESKTOP], ['narrow', NARROW]]) {
      it(`finishes looking like the whole page (${theme}, ${width})`, async () => {
        const page = browser.context.pages()[0];
        await page.setViewportSize(viewport);
        await page.goto(streamed.origin + '/', { waitUntil: 'load' });
        await page.evaluate((t) => localStorage.setItem('quarn-theme', t), theme);
        await openReleased(page, streamed.origin, TARGET);
        const got = await layout(page);
        await shot(page, `progressive-${width}-${theme}`);
        await page.goto(whole.origin + '/', { waitUntil: 'load' });
        await page.evaluate((t) => localStorage.setItem('quarn-theme', t), theme);
        await openReleased(page, whole.origin, TARGET);
        const want = await layout(page);
        await shot(page, `whole-${width}-${theme}`);
        assert.deepEqual(got, want);
        assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), theme);
      });
    }
  }

  it('works without scripts and finishes looking the same', async () => {
    const page = noScript.context.pages()[0] || (await noScript.context.newPage());
    page.setDefaultTimeout(15000);
    await page.setViewportSize(DESKTOP);
    await page.goto(streamed.origin + TARGET, { waitUntil: 'commit' });
    await page.locator('.result_header a', { hasText: /^cats$/ }).waitFor({ state: 'visible' });
    assert.equal(await page.locator('#streamProgress').innerText(), 'Searching 3 engines…');
    const loaded = page.waitForEvent('load');
    fake.releaseSlow();
    await loaded;
    assert.equal(await page.locator('#streamProgress').isVisible(), false);
    const got = await layout(page);
    await shot(page, 'progressive-desktop-noscript');
    await openReleased(page, whole.origin, TARGET);
    assert.deepEqual(got, await layout(page));
  });
});
