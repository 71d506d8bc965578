// Runs the page tests, or says why they cannot run here (exit 77: skipped).
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const why = [];
if (!fs.existsSync('/usr/bin/chromium')) why.push('/usr/bin/chromium is missing (Debian package chromium)');
if (!fs.existsSync(path.join(__dirname, 'node_modules', 'playwright-core'))) why.push('playwright-core is not installed (npm ci in tests/page)');
if (!fs.existsSync('/usr/bin/v2ray')) why.push('/usr/bin/v2ray is missing');
if (why.length) {
  console.log('SKIPPED: ' + why.join('; '));
  process.exit(77);
}
// The stand-in files first, then the one against the real account backend; all always run.
let status = 0;
for (const file of ['page.test.js', 'i18n.test.js', 'access.test.js', 'account.test.js']) {
  const r = spawnSync(process.execPath, ['--test', '--test-concurrency=1', path.join(__dirname, file)], { stdio: 'inherit' });
  if (r.status !== 0) status = r.status === null ? 1 : r.status;
}
process.exit(status);
