// Every page, panel and dialog of the page, each brought up with full stand-in data, for the
// tests that walk the whole interface (translations, names, contrast).
'use strict';

// Account data that fills every list and every optional line.
function fill(standin) {
  standin.session = 'lab@example.com';
  standin.verify = true;
  Object.assign(standin.users.get('lab@example.com'), { is_vip: 0, has_time: 1, expire_time: '2099-01-01 00:00:00', expire_time_vip: '',
    balance: '50.00', first_discount: 20, first_discount_set: 20, invite_bound: 0, checked_today: 0 });
  standin.countries = [
    { id: 1, name: '香港', name_en: 'Hong Kong', code: 'HK', weight: 1, nodes: [
      { id: 7, name: '香港 01', is_vip: 0, available: 1, uuid: 'u', load: 20 },
      { id: 8, name: '香港 02', is_vip: 0, available: 1, uuid: 'u', load: 100 },
    ] },
    { id: 2, name: '日本', name_en: 'Japan', code: 'JP', weight: 2, nodes: [
      { id: 10, name: '东京 VIP', is_vip: 1, available: 1, uuid: '', dynamic: 0, lock: 'vip', load: 10 },
      { id: 11, name: '大阪 专线', is_vip: 0, available: 1, uuid: '', dynamic: 0, load: null },
    ] },
  ];
  standin.combos = [
    { id: 1, name: '月卡', price: '19.90', day: 30, tag: '热销', tag_color: 'red' },
    { id: 2, name: '年卡', price: '199.00', day: 365, tag: '推荐', tag_color: 'blue' },
  ];
  standin.payMethods = { alipay: 1, wechat: 1, usdt: 1, balance: 1 };
  standin.orders = [1, 2, 3, 4, 5].map(i => ({ order_no: 'A' + i, name: '月卡', amount: '19.90', pay_type: i, pay_time: i === 3 ? '' : '2026-01-0' + i + ' 10:00:00' }));
  standin.orders.push({ order_no: 'A9', name: '', amount: '9.90', pay_type: 9, pay_time: '' });
  standin.invite = { code: 'LAB42', invited_count: 3, rebate_total: '12.50', balance: '3.20', share_url: 'https://site.example/r',
    bonus_days: 1, rebate_rate: 30, bound_code: '', bound_at: '' };
  standin.invitees = [{ name: 'amy', invited_at: '2026-01-01 08:00:00', reward: '1.00' }, { name: '', invited_at: '2026-01-02 08:00:00', reward: '0' }];
  standin.withdrawInfo = { balance: '30.00', frozen: '10.00', min_amount: '10.00', fee_rate: 2, enabled: 0,
    address: 'T' + '1'.repeat(33), pending: 1 };
  standin.withdrawals = [0, 1, 2].map(st => ({ amount: '10.00', fee: '0.20', created_at: '2026-01-03 10:00:00', remark: st === 2 ? 'address mismatch' : '', status: st }));
  standin.articles = [{ id: 1, title: 'How to connect', content: '<p>Pick a node and press the ring.</p>', updated_at: '2026-01-05 10:00:00' }];
  standin.tickets = [
    { id: 1, title: 'Slow line', content: 'It is slow in the evening.', status: 1, created_at: '2026-01-04 09:00:00', reply: 'We moved you to another line.', replied_at: '2026-01-04 10:00:00' },
    { id: 2, title: 'Refund', content: 'Please refund my order.', status: 0, created_at: '2026-01-04 11:00:00' },
    { id: 3, title: 'Closed one', content: 'Nothing more.', status: 2, created_at: '2026-01-04 12:00:00' },
  ];
  standin.desktop = { autostart: true, connect_on_start: false, log_path: '/home/lab/.local/state/Varkel/varkel-client.log' };
  standin.desktopMissing = false;
}

// Waits inside the page until fn (a source text run in the page) is true.
const until = (page, fn) => page.waitForFunction(fn, null, { timeout: 8000 });
const settle = page => page.waitForTimeout(300);

// [name, bring it up]: each starts from whatever the previous one left and ends in its state.
const SCREENS = [
  ['login', async p => { await p.evaluate(() => { showPage('login'); $('li-err').textContent = '请输入邮箱'; }); }],
  ['register', async p => { await p.evaluate(() => showPage('register')); await until(p, () => !$('rg-code-row').classList.contains('hidden')); }],
  ['reset', async p => { await p.evaluate(() => { showPage('reset'); $('rs-send').textContent = '59s 后重发'; }); }],
  ['home', async p => { await p.evaluate(() => showPage('home')); await until(p, () => $('pill-text').textContent !== ''); }],
  ['home connecting', async p => { await p.evaluate(() => { setBusy('连接中…'); setStep('正在设置系统代理…'); show('h-cancel', true); }); }],
  ['home failed', async p => {
    await p.evaluate(() => { endConnect(); powerBusy = false; failConnect('节点连接失败: vmess: dial server 127.0.0.1:9: connection refused'); paintRing('off'); showDetail(true); });
  }],
  ['chooser', async p => { await p.evaluate(() => { forgetFailure(); openChooser(); }); await until(p, () => document.querySelectorAll('#ch-list .ch-row').length > 3); }],
  ['chooser search', async p => { await p.fill('#ch-search', 'zzz'); await until(p, () => $('ch-list').textContent !== ''); await p.evaluate(() => closeChooser()); }],
  ['admin dialog', async p => { await p.evaluate(() => openAdmin()); }],
  ['update dialog', async p => { await p.evaluate(() => { show('admin-dlg', false); openUpdate({ latest: '2.0.0', current: '1.0.0', release_notes: '' }); }); }],
  ['routeset', async p => { await p.evaluate(() => { show('upd-dlg', false); showPage('routeset'); $('rt-err').textContent = '保存失败：请求超时'; }); }],
  ['shop', async p => { await p.evaluate(() => showPage('shop')); await until(p, () => document.querySelectorAll('#sh-plans .plan').length === 2 && document.querySelectorAll('#sh-tiles .tile').length === 4); }],
  ['shop note', async p => { await p.evaluate(() => { shopNote('订单未完成支付，付款后可在「我的订单」中查看', true); }); }],
  ['balance dialog', async p => { await p.evaluate(() => { payIdx = 3; paintTiles(); buy(); }); await until(p, () => !$('bal-dlg').classList.contains('hidden')); }],
  ['paid dialog', async p => { await p.evaluate(() => payBalance()); await until(p, () => !$('paid-dlg').classList.contains('hidden')); }],
  ['pay dialog', async p => {
    await p.evaluate(() => { show('paid-dlg', false); payIdx = 2; paintTiles(); usdtFlow(); });
    await until(p, () => !$('pay-dlg').classList.contains('hidden'));
  }],
  ['pay dialog expired', async p => { await p.evaluate(() => { setPayState('订单已过期，请重新下单', 'bad'); $('pay-tip').textContent = '订单超时未支付，请关闭窗口后重新下单。'; }); }],
  ['user', async p => { await p.evaluate(() => { closePay(); showPage('user'); }); await until(p, () => !document.querySelector('.desk-row').classList.contains('hidden')); }],
  ['profile', async p => { await p.evaluate(() => openSub('profile')); }],
  ['password', async p => { await p.evaluate(() => { openSub('password'); $('pw-err').textContent = '两次输入的新密码不一致'; }); }],
  ['orders', async p => { await p.evaluate(() => openSub('orders')); await until(p, () => document.querySelectorAll('#or-list .or-card').length > 0); }],
  ['orders empty', async p => { await p.evaluate(() => ordersEmpty('暂无订单')); }],
  ['bind', async p => { await p.evaluate(() => openSub('bind')); await until(p, () => !$('bd-tip').classList.contains('hidden')); await p.fill('#bd-code', 'ab c1'); await p.click('#bd-btn'); }],
  ['invite', async p => { await p.evaluate(() => { disarmBind(); openSub('invite'); }); await until(p, () => $('iv-code').textContent === 'LAB42'); }],
  ['records', async p => { await p.evaluate(() => openSub('records')); await until(p, () => document.querySelectorAll('#rc-list .row').length === 2); }],
  ['withdraw', async p => { await p.evaluate(() => openSub('withdraw')); await until(p, () => document.querySelectorAll('#wh-list .row').length === 3); }],
  ['withdraw open', async p => {
    await p.evaluate(() => { wd.pending = 0; wd.enabled = 1; wd.address = ''; paintWithdraw(); $('wd-amount').value = '10.5'; paintPreview(); });
  }],
  ['help', async p => { await p.evaluate(() => openSub('help')); await until(p, () => document.querySelectorAll('#hp-list .row').length === 1); }],
  ['article', async p => { await p.evaluate(() => openArticle(1)); await until(p, () => !$('hp-article').classList.contains('hidden')); }],
  ['ticket', async p => { await p.evaluate(() => { openSub('ticket'); $('tk-err').textContent = '标题请写 2 个字以上'; }); }],
  ['tickets', async p => { await p.evaluate(() => openSub('tickets')); await until(p, () => document.querySelectorAll('#tl-list .tk-item').length === 3); }],
  ['diagnostics', async p => { await p.evaluate(() => openDiag()); await until(p, () => $('diag-log').textContent.indexOf('/') === 0); }],
];

// Brings up each screen in turn and runs visit(name) on it.
async function walkScreens(page, visit) {
  for (const [name, up] of SCREENS) {
    await up(page);
    await settle(page);
    await visit(name);
  }
  await page.evaluate(() => show('diag', false));
}

// What a person sees and what assistive technology reads on the current screen: visible text
// nodes and the placeholder, title and aria-label of visible elements, each with where it is.
function visibleTexts(page) {
  return page.evaluate(() => {
    const out = [];
    const seen = e => {
      for (let x = e; x; x = x.parentElement) {
        const cs = getComputedStyle(x);
        if (cs.display === 'none' || cs.visibility === 'hidden') return false;
      }
      return e.getClientRects().length > 0;
    };
    const where = e => (e.id ? '#' + e.id : e.tagName.toLowerCase()) + (e.parentElement && e.parentElement.id ? ' in #' + e.parentElement.id : '');
    const w = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
    for (let n = w.nextNode(); n; n = w.nextNode()) {
      if (n.nodeType === 3) {
        const p = n.parentElement;
        if (!n.nodeValue.trim() || !p || p.closest('script, style, #u-lang') || !seen(p)) continue;
        out.push({ at: where(p), text: n.nodeValue.trim() });
      } else if (seen(n)) {
        for (const a of ['placeholder', 'title', 'aria-label']) if (n.hasAttribute(a)) out.push({ at: where(n) + ' @' + a, text: n.getAttribute(a) });
      }
    }
    // The dialogs and the chooser are named even while hidden: what opens them reads the name.
    for (const d of document.querySelectorAll('[role=dialog][aria-label]')) out.push({ at: '#' + d.id + ' @aria-label', text: d.getAttribute('aria-label') });
    out.push({ at: 'title', text: document.title });
    return out;
  });
}

module.exports = { fill, walkScreens, visibleTexts, SCREENS };
