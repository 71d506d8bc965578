// Page benchmark: time from navigation to the first status answer on screen, and the size of the
// served page, against their targets (300 ms, 400 KB). The reference measured in the same run is
// a bare navigation to the same client (a blank page that fetches nothing), so the ratio shows
// what the page itself adds.
//   node bench/page/page_bench.js            (after building; needs tests/page's packages)
'use strict';
const path = require('node:path');
const { chromium } = require(path.resolve(__dirname, '../../tests/page/node_modules/playwright-core'));
const { Lab } = require(path.resolve(__dirname, '../../tests/page/lab'));
const { AccountStandIn } = require(path.resolve(__dirname, '../../tests/page/standin'));

const RUNS = Number(process.env.VARKEL_BENCH_RUNS || 15);
const median = a => { const s = a.slice().sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };

(async () => {
  const lab = new Lab();
  await lab.up();
  let browser;
  try {
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
    const standin = new AccountStandIn();
    standin.session = 'lab@example.com';
    const ctx = await browser.newContext({ viewport: { width: 420, height: 760 } });
    await standin.install(ctx);
    const page = await ctx.newPage();

    const tti = [], bare = [];
    for (let i = 0; i < RUNS + 2; i++) {
      await page.goto(lab.control + '/');
      await page.waitForFunction(() => performance.getEntriesByName('varkel-first-status').length > 0, null, { timeout: 10000 });
      const t = await page.evaluate(() => performance.getEntriesByName('varkel-first-status')[0].startTime);
      // A 404 from the same server: the cost of a navigation with no page behind it.
      await page.goto(lab.control + '/bench-missing');
      const b = await page.evaluate(() => performance.getEntriesByType('navigation')[0].responseEnd);
      if (i >= 2) { tti.push(t); bare.push(b); } // the first runs warm the engine up
    }
    const size = Buffer.byteLength(await (await fetch(lab.control + '/')).text());
    const m = median(tti), r = median(bare);
    console.log(`page time to interactive (first status rendered), median of ${RUNS}: ${m.toFixed(1)} ms` +
      ` (bare navigation ${r.toFixed(1)} ms, ratio ${(m / r).toFixed(1)}x); target 300 ms: ${(m / 300).toFixed(3)} of it`);
    console.log(`served page: ${size} bytes; target 400 KB: ${(size / (400 * 1024)).toFixed(3)} of it`);
  } finally {
    if (browser) await browser.close();
    await lab.down();
  }
})().catch(e => { console.error(e); process.exit(1); });
