// What the page tests stand on: a fake of the outside services on loopback
// (a Wikipedia page summary, the upstream instance's search and
// autocompleter), the real quarn binary configured to reach only that fake,
// and Debian's chromium driven by playwright-core with a fresh profile.
// Nothing here talks to any address but 127.0.0.1.
'use strict';

const http = require('node:http');
const net = require('node:net');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');

// A port that was free a moment ago (bound to 0, read, closed).
function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function readBody(req, limit = 1 << 20) {
  return new Promise((resolve, reject) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => {
      body += chunk;
      if (body.length > limit) reject(new Error('body too large'));
    });
    req.on('end', () => resolve(body));
    req.on('error', reject);
  });
}

// A 1x1 PNG, served as favicon and as every thumbnail.
const PIXEL = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

// The upstream instance's answer to an image search: picture rows whose
// thumbnails live on the fake.
function imageAnswer(q, fakeOrigin) {
  const results = [];
  for (let i = 1; i <= 12; i++) {
    results.push({
      url: `https://pics${i}.example/${encodeURIComponent(q)}/${i}`,
      title: `${q} picture ${i}`,
      content: `pics${i}.example`,
      engine: i % 2 ? 'bing_images' : 'qwant_images',
      template: 'images',
      thumbnail: `${fakeOrigin}/thumb/${i}.png`,
      img_src: `${fakeOrigin}/thumb/${i}.png`,
    });
  }
  return {
    query: q, number_of_results: results.length, results, answers: [], corrections: [], infoboxes: [],
    suggestions: [], unresponsive_engines: [],
  };
}

// The upstream instance's answer for `q`: ordinary rows, a very long
// address, a video row, a script link and a title holding character
// references for a tag; answers given both as a bare text and as an
// object; one engine that did not answer.
function upstreamAnswer(q, fakeOrigin) {
  const results = [];
  for (let i = 1; i <= 8; i++) {
    results.push({
      url: `https://site${i}.example/${encodeURIComponent(q)}/${i}`,
      title: `${q} result ${i}`,
      content: `Snippet ${i} about ${q} &amp; friends`,
      engine: i % 2 ? 'bing' : 'google',
      score: 10 - i,
    });
  }
  results.push({
    url: `https://long.example/${'a'.repeat(180)}?with=${'b'.repeat(60)}`,
    title: `A result with a very long address about ${q}`,
    content: 'Long addresses must not widen the page.',
    engine: 'qwant',
    score: 1,
  });
  results.push({
    url: 'https://video.example/watch?v=1',
    title: `${q} video`,
    content: 'A short film',
    engine: 'youtube',
    template: 'videos.html',
    thumbnail: `${fakeOrigin}/thumb/video.png`,
    score: 0.9,
  });
  results.push({ url: 'javascript:alert(1)', title: 'Script link', content: 'never live', engine: 'google', score: 0.5 });
  results.push({
    url: 'https://tags.example/',
    title: '&lt;b&gt;not bold&lt;/b&gt;',
    content: '&lt;img src=x onerror=alert(2)&gt;',
    engine: 'qwant',
    score: 0.4,
  });
  return {
    query: q,
    number_of_results: results.length,
    results,
    answers: [`${q} answer as text`, { answer: `${q} answer as object`, engine: 'qwant' }],
    corrections: [],
    infoboxes: [],
    suggestions: [`${q} more`],
    unresponsive_engines: [['startpage', 'timeout <after 3s>']],
  };
}

// A Crossref answer for `q`: one work.
function crossrefAnswer(q) {
  return { message: { items: [{ title: [`${q}: a slow study`], URL: `https://doi.example/10.1/${encodeURIComponent(q)}`,
    type: 'journal-article' }] } };
}

// Starts the fake of every outside service, the favicon service and the
// hosts of the thumbnails included. Crossref ("/works") answers only when
// `releaseSlow()` is called, so a test decides when the slow engine has
// answered.
async function startFake() {
  const requests = [];
  let held = [];
  let fakeOrigin = '';
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://fake');
    requests.push(`${req.method} ${url.pathname}`);
    const json = (status, value) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(value));
    };
    try {
      const summary = url.pathname.match(/^\/en\/api\/rest_v1\/page\/summary\/(.+)$/);
      if (summary) {
        const title = decodeURIComponent(summary[1]);
        return json(200, {
          title,
          description: `Encyclopedia article on ${title}`,
          titles: { display: title },
          content_urls: { desktop: { page: `https://en.wikipedia.org/wiki/${encodeURIComponent(title)}` } },
        });
      }
      if (url.pathname === '/search' && req.method === 'POST') {
        const form = new URLSearchParams(await readBody(req));
        const q = form.get('q') || '';
        if ((form.get('engines') || '').includes('images')) return json(200, imageAnswer(q, fakeOrigin));
        return json(200, upstreamAnswer(q, fakeOrigin));
      }
      if (url.pathname === '/works') {
        const q = url.searchParams.get('query') || '';
        await new Promise((resolve) => held.push(resolve));
        return json(200, crossrefAnswer(q));
      }
      if (url.pathname === '/autocompleter') {
        const q = url.searchParams.get('q') || '';
        return json(200, [`${q} one`, `${q} two`, `${q} <three>`]);
      }
      if (url.pathname === '/s2/favicons' || url.pathname.startsWith('/thumb/')) {
        res.writeHead(200, { 'Content-Type': 'image/png', 'Content-Length': PIXEL.length });
        return res.end(PIXEL);
      }
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('no such fixture');
    } catch (e) {
      res.writeHead(500);
      res.end(String(e));
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  fakeOrigin = `http://127.0.0.1:${server.address().port}`;
  return {
    server,
    origin: fakeOrigin,
    requests,
    slowPending: () => held.length,
    releaseSlow: () => {
      const waiting = held;
      held = [];
      waiting.forEach((resolve) => resolve());
    },
  };
}

const ENDPOINT_KEYS = ['google', 'bing', 'duckduckgo', 'duckduckgo_lite', 'brave', 'brave_api', 'qwant_api',
  'qwant_lite', 'arxiv', 'crossref', 'github', 'reddit', 'youtube_api', 'youtube'];

// Starts the binary with everything but the local engines upstream, and
// every outside address at the fake. Favicons and pictures go through
// quarn's proxies; as the fake is on loopback, the image proxy is let
// fetch from loopback (a setting meant for tests only).
// `options.local` names the engines run locally (default wikipedia alone),
// `options.progressive` sets [ui] progressive.
async function startQuarn(binary, fakeOrigin, port, options = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarn-browser-'));
  const self = `http://127.0.0.1:${port}`;
  let toml = `[server]\nport = ${port}\n[rate_limit]\nrequests = 100000\n`;
  const local = (options.local || ['wikipedia']).map((e) => `"${e}"`).join(', ');
  toml += `[ui]\nprogressive = ${options.progressive ? 'true' : 'false'}\n`;
  toml += '[privacy]\nfavicons = "proxy"\nproxy_images = true\nproxy_allow_loopback = true\n';
  toml += `[upstream]\nurl = "${fakeOrigin}"\n[engines]\nlocal_ported = [${local}]\n[endpoints]\n`;
  for (const k of ENDPOINT_KEYS) toml += `${k} = "${fakeOrigin}"\n`;
  toml += `wikipedia = "${fakeOrigin}/{lang}"\nfavicon = "${fakeOrigin}"\n`;
  toml += '[metrics]\nenabled = true\n';
  fs.writeFileSync(path.join(dir, 'config.toml'), toml);

  const child = spawn(binary, ['-config', path.join(dir, 'config.toml')], {
    cwd: dir,
    env: { PATH: process.env.PATH || '/usr/bin:/bin' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const started = await new Promise((resolve) => {
    const deadline = setTimeout(() => resolve(false), 15000);
    const poll = setInterval(() => {
      if (out.includes('quarn starting')) {
        clearInterval(poll);
        clearTimeout(deadline);
        resolve(true);
      }
    }, 50);
    child.on('exit', () => {
      clearInterval(poll);
      clearTimeout(deadline);
      resolve(false);
    });
  });
  if (!started) {
    child.kill('SIGKILL');
    throw new Error(`quarn did not start: ${out}`);
  }
  await waitForPort(port, 10000);
  return {
    origin: self,
    log: () => out,
    stop: () => {
      child.kill('SIGKILL');
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

function waitForPort(port, limitMs) {
  const end = Date.now() + limitMs;
  return new Promise((resolve, reject) => {
    const attempt = () => {
      const sock = net.connect(port, '127.0.0.1');
      sock.on('connect', () => { sock.destroy(); resolve(); });
      sock.on('error', () => {
        sock.destroy();
        if (Date.now() > end) reject(new Error(`port ${port} never opened`));
        else setTimeout(attempt, 50);
      });
    };
    attempt();
  });
}

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('which', ['chromium'], { encoding: 'utf8' }).trim();
}

// Debian's chromium with a fresh profile. Every request that does not go to
// 127.0.0.1 is refused and recorded in `outside`; every policy violation
// and script error is recorded in `problems`.
// `options.javaScriptEnabled` false gives a browser that runs no script.
async function startBrowser(options = {}) {
  const { chromium } = require('playwright-core');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'quarn-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    javaScriptEnabled: options.javaScriptEnabled !== false,
    viewport: { width: 1280, height: 900 },
    args: ['--headless', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
  });
  const outside = [];
  const problems = [];
  // Every address the pages asked for, in order.
  const requested = [];
  await context.route('**/*', (route) => {
    const u = new URL(route.request().url());
    requested.push(u.href);
    if (u.hostname === '127.0.0.1') return route.continue();
    outside.push(u.href);
    return route.abort();
  });
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      (window.__violations = window.__violations || []).push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  const watch = (page) => {
    page.on('console', (m) => {
      if (/Content[- ]Security[- ]Policy|Refused to/i.test(m.text())) problems.push(`${page.url()}: ${m.text()}`);
    });
    page.on('pageerror', (e) => problems.push(`${page.url()}: script error: ${e.message}`));
    // A dialog can only come from script that a page let run.
    page.on('dialog', (d) => {
      problems.push(`${page.url()}: dialog: ${d.message()}`);
      d.dismiss().catch(() => {});
    });
  };
  context.on('page', watch);
  context.pages().forEach(watch);
  return {
    context,
    outside,
    problems,
    requested,
    close: async () => {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

module.exports = { freePort, startFake, startQuarn, startBrowser };
