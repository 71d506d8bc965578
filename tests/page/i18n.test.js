// Every page, panel and dialog in English and Traditional Chinese, with full stand-in data: no
// visible text, placeholder, title or accessible name may keep the Simplified Chinese source.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');
const { Lab } = require('./lab');
const { AccountStandIn } = require('./standin');
const { fill, walkScreens, visibleTexts } = require('./screens');

// Simplified forms that have a different Traditional form: the ones the page's texts use, and
// common ones that new texts are likely to bring.
const SIMPLIFIED =
  '与专东两个为买于仅从会传体余关内册写冻击创务动单双发号后听启员国处备复头宝审将尽岚帮并应开弹当录户择换数断无时显暂机权条来标检欢没浏满' +
  '点热现畅监码确种笔签简类线经绑结络统续网联节荐获见览计订认议记许设访证诊试询该详语误说请谢负财败账购费载输过还这进连迟选邮里钟银销锁' +
  '长闭问间陆随页预领题额驳验们让际实级给边样调钱错压缩带丢规则华湾韩兰罗亚纽约伦尔电宽读转历细参状缓储积币价苹扫维护众词汇总变极质准旧' +
  '么对围气凭据称险赠奖励团队卫资产释触扩虑虚拟适贴链离邻远运营庆纪馈饭馆导桥环门钮图块终报测乐戏顺稳项视频养书亲师爱孙层岁帅归态战拥举' +
  '争闻阅鸡鱼乌龙马齿龄';
const SIMPLIFIED_SET = new Set(SIMPLIFIED);
// English: no Han character, and none of the full-width or CJK punctuation the source uses.
const NOT_ENGLISH = /[\u4e00-\u9fff\u3000-\u303f\uff00-\uffef]/;

let lab, browser;
before(async () => {
  lab = new Lab();
  await lab.up();
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
});
after(async () => {
  if (browser) await browser.close();
  if (lab) await lab.down();
});

// Texts of states too short-lived to hold still for the walk (the connected ring's name, the
// cancelling step, the desktop switch refusal), put through the page's own translator.
const FLEETING = ['断开连接', '正在取消…', '正在启动全局路由…', '无法写入自启动项', '保存失败：请求超时'];

async function walk(lang) {
  const standin = new AccountStandIn();
  fill(standin);
  const ctx = await browser.newContext({ viewport: { width: 420, height: 760 } });
  await standin.install(ctx);
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', e => errors.push(e.message));
  if (lang !== 'zh-CN') await page.addInitScript(l => localStorage.setItem('vk_lang', l), lang);
  await page.goto(lab.control + '/');
  await page.locator('#pg-home').waitFor();
  const seen = [];
  await walkScreens(page, async name => { for (const t of await visibleTexts(page)) seen.push(Object.assign({ screen: name }, t)); });
  for (const text of await page.evaluate(list => list.map(translate), FLEETING)) seen.push({ screen: 'fleeting', at: 'translate', text });
  await ctx.close();
  assert.deepEqual(errors, [], 'the page threw');
  return seen;
}
const report = list => list.map(t => t.screen + ' | ' + t.at + ' | ' + t.text);

test('the walk sees every screen, and the checks catch the source text', async () => {
  const zh = await walk('zh-CN');
  const screens = new Set(zh.filter(t => t.screen !== 'fleeting').map(t => t.screen));
  assert.equal(screens.size, require('./screens').SCREENS.length, 'every screen shows text');
  // The same checks on the untranslated page must object, or they could not catch anything.
  assert.ok(zh.filter(t => NOT_ENGLISH.test(t.text)).length > 300);
  assert.ok(zh.filter(t => Array.from(t.text).some(c => SIMPLIFIED_SET.has(c))).length > 300);
  for (const want of ['开机自启动', '正在设置系统代理…', '节点连接失败', '工单列表', '可提现余额', '客服回复 2026-01-04 10:00:00']) {
    assert.ok(zh.some(t => t.text === want), 'the walk shows ' + want);
  }
});

test('English: no Chinese text or punctuation left on any screen', async () => {
  const en = await walk('en');
  assert.deepEqual(report(en.filter(t => NOT_ENGLISH.test(t.text))), []);
  // Whole templates, not word by word.
  const has = (at, text) => assert.ok(en.some(t => t.at.startsWith(at) && t.text === text), at + ': ' + text + '\n' + report(en.filter(t => t.at.startsWith(at))).join('\n'));
  has('#bal-text', 'Balance ¥50.00; ¥34.08 left after paying');
  has('#bd-tip', 'Bind an invitation code and you both get 1 day of VIP time');
  has('#iv-share', 'I use Varkel (https://site.example/r?code=LAB42). Bind my referral code LAB42 and we both get 1 day of VIP time: dedicated lines to the whole internet.');
  has('#iv-rule2', 'Each time a friend tops up, you get 30% of the amount as a reward;');
  has('#h-state', 'Node connection failed');
  has('#h-detail', 'vmess: dial server 127.0.0.1:9: connection refused');
  has('#tk-list', 'Ticket list');
  has('#iv-rcount', '(3)');
});

test('Traditional Chinese: no simplified-only character left on any screen', async () => {
  const tw = await walk('zh-TW');
  assert.deepEqual(report(tw.filter(t => Array.from(t.text).some(c => SIMPLIFIED_SET.has(c)))), []);
  const texts = new Set(tw.map(t => t.text));
  for (const want of ['開機自啟動', '正在設定系統代理…', '可提現餘額', '提現手續費：每次 2%，從提現金額裡扣']) assert.ok(texts.has(want), want);
});
