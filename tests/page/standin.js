// A stand-in for the client's account endpoints (/v1/acct/...), answered inside the browser
// until those endpoints are served by varkel-client itself. Every other /v1/ path reaches the
// real client. Answers use the account envelope: ok, code, msg, data, field.
'use strict';

const ok = data => ({ ok: true, code: 200, msg: 'ok', data: data === undefined ? null : data, field: '' });
const no = (msg, field) => ({ ok: false, code: 0, msg, data: null, field: field || '' });

class AccountStandIn {
  constructor() {
    this.users = new Map([['lab@example.com', { id: 41, email: 'lab@example.com', password: 'secret-1', nickname: '',
      expire_time: '2099-01-01 00:00:00', is_vip: 0, has_time: 1, checked_today: 0, invite_bound: 0 }]]);
    this.session = null;
    this.countries = [];
    this.calls = [];
    this.verify = false;    // whether registration and sign-in need an e-mailed code
    this.codes = new Map(); // e-mail -> the code "sent" to it
    this.checkinDone = false;
    // The shop: plans, payment switches (null: the request fails), orders and their states.
    this.combos = [];
    this.payMethods = { alipay: 0, wechat: 0, usdt: 1, balance: 1 };
    this.payFails = false;
    this.orders = [];          // the order records, newest first
    this.pending = new Map();  // order_no -> { status, combo }
    this.nextOrder = 1000;
    // Referral, withdrawal, help and tickets.
    this.invite = { code: 'LAB42', invited_count: 0, rebate_total: '0.00', balance: '0.00', share_url: '', bonus_days: 1,
      rebate_rate: 30, bound_code: '', bound_at: '' };
    this.invitees = [];
    this.withdrawInfo = { balance: '0.00', frozen: '0.00', min_amount: '10.00', fee_rate: 0, enabled: 1, address: '', pending: 0 };
    this.withdrawals = [];
    this.articles = [];
    this.tickets = [];
    this.totalOverride = null; // a total that disagrees with the list, as when a list shrinks
    // The desktop settings (/v1/desktop): missing answers 404, refuse answers every change with it.
    this.desktop = { autostart: false, connect_on_start: false, log_path: '/home/lab/.local/state/Varkel/varkel-client.log' };
    this.desktopMissing = false;
    this.desktopRefuse = '';
  }
  desktopAnswer(method, body) {
    this.calls.push({ method, path: '/v1/desktop', body, query: '' });
    if (this.desktopMissing) return null;
    if (method === 'POST') {
      if (this.desktopRefuse) return { ok: false, error: this.desktopRefuse };
      for (const k of ['autostart', 'connect_on_start']) if (typeof body[k] === 'boolean') this.desktop[k] = body[k];
    }
    return Object.assign({ ok: true }, this.desktop);
  }
  page(list, query) {
    const page = Math.max(1, parseInt(query.get('page'), 10) || 1), size = Math.max(1, parseInt(query.get('size'), 10) || 10);
    const total = this.totalOverride != null ? this.totalOverride : list.length;
    return ok({ list: list.slice((page - 1) * size, page * size), total, page, size });
  }
  // Marks an order paid (what the backend's payment page does) or lets it expire.
  settle(no, status) {
    const o = this.pending.get(no);
    o.status = status;
    if (status !== 'paid') return;
    const u = this.users.get(this.session);
    u.is_vip = 1;
    u.expire_time_vip = '2099-06-01 00:00:00';
    this.orders.unshift({ order_no: no, name: o.combo.name, amount: String(o.combo.price), pay_type: 1, pay_time: '2026-01-01 12:00:00' });
  }
  me() { return this.session ? this.users.get(this.session) : null; }
  answer(method, path, body, query) {
    query = query || new URLSearchParams();
    this.calls.push({ method, path, body, query: query.toString() });
    const u = this.me();
    switch (path) {
      case '/v1/acct/auth_config': return ok({ email_verify: this.verify, login_email_verify: false });
      case '/v1/acct/send_register_captcha':
      case '/v1/acct/send_captcha':
        this.codes.set(body.email, 'AB12CD');
        return ok();
      case '/v1/acct/register': {
        if (this.users.has(body.email)) return no('邮箱已被注册', 'email');
        if (this.verify && this.codes.get(body.email) !== body.captcha) return no('验证码错误', 'captcha');
        this.users.set(body.email, { id: 50 + this.users.size, email: body.email, password: body.password, nickname: '',
          expire_time: '', is_vip: 0, has_time: 0, checked_today: 0, invite_bound: 0 });
        this.session = body.email;
        return ok({ token: 'standin' });
      }
      case '/v1/acct/reset': {
        const x = this.users.get(body.email);
        if (!x || this.codes.get(body.email) !== body.captcha) return no('验证码错误', 'captcha');
        x.password = body.password;
        this.session = null;
        return ok();
      }
      case '/v1/acct/password': {
        if (!u) return no('未登录');
        if (u.password !== body.password) return no('原密码错误', 'password');
        u.password = body.new_password;
        this.session = null;
        return ok();
      }
      case '/v1/acct/login': {
        const x = this.users.get(body.email);
        if (!x || x.password !== body.password) return no('账号或密码错误', 'password');
        this.session = body.email;
        return ok({ token: 'standin' });
      }
      case '/v1/acct/logout': this.session = null; return ok();
      case '/v1/acct/me': {
        if (!u) return no('未登录');
        const { password, ...pub } = u;
        return ok({ user: pub });
      }
      case '/v1/acct/nodes': {
        if (!u) return no('登录已过期，请重新登录');
        const nodes = [];
        for (const c of this.countries) for (const n of c.nodes) {
          nodes.push({ id: 'api-' + n.id, name: n.name, extra: { available: !!n.available && !!n.uuid, lock: n.lock || '', is_vip: !!n.is_vip, flag_svg: c.flag_svg || '' } });
        }
        return ok({ countries: this.countries, nodes, selected: '' });
      }
      case '/v1/acct/checkin':
        if (!u) return no('未登录');
        if (this.checkinDone) return no('今天已签到过了');
        this.checkinDone = true;
        return ok({ expire_time: '2099-01-02 00:00:00' });
      case '/v1/acct/combos': return ok({ combos: this.combos });
      case '/v1/acct/pay_methods': return this.payFails ? null : ok(this.payMethods);
      case '/v1/acct/buy_balance': {
        if (!u) return no('未登录');
        const c = this.combos.find(x => x.id === body.combo_id);
        if (!c) return no('请选择套餐');
        const due = Math.round(Math.round(parseFloat(c.price) * 100) * (100 - (u.first_discount || 0)) / 100);
        const bal = Math.round(parseFloat(u.balance || 0) * 100);
        if (bal < due) return no('余额不足');
        u.balance = ((bal - due) / 100).toFixed(2);
        u.is_vip = 1;
        u.first_discount = 0;
        u.expire_time_vip = '2099-03-01 00:00:00';
        this.orders.unshift({ order_no: 'B' + (this.nextOrder++), name: c.name, amount: (due / 100).toFixed(2), pay_type: 4, pay_time: '2026-01-01 12:00:00' });
        return ok({ expire_time_vip: u.expire_time_vip, balance: u.balance });
      }
      case '/v1/acct/create_order': {
        if (!u) return no('未登录');
        const c = this.combos.find(x => x.id === body.combo_id);
        if (!c) return no('请选择套餐');
        const no_ = 'U' + (this.nextOrder++) + ' &x';
        this.pending.set(no_, { status: 'pending', combo: c });
        return ok({ order_no: no_, amount: String(c.price), actual_amount: '2.83', name: c.name, payment_url: 'https://pay.invalid/' + this.nextOrder, opened: true });
      }
      case '/v1/acct/order_status': {
        const o = this.pending.get(query.get('order_no'));
        return o ? ok({ status: o.status }) : no('订单不存在');
      }
      case '/v1/acct/open_pay': return this.pending.has(body.order_no) ? ok({ url: 'https://pay.invalid/x', opened: true }) : no('支付链接已失效，请重新下单');
      case '/v1/acct/records': {
        if (!u) return no('未登录');
        const lists = { orders: this.orders, invitees: this.invitees, withdraw: this.withdrawals };
        return lists[query.get('kind')] ? this.page(lists[query.get('kind')], query) : no('未知的记录类型');
      }
      case '/v1/acct/invite': return u ? ok(this.invite) : no('登录已过期，请重新登录');
      case '/v1/acct/bind_invite': {
        if (!u) return no('未登录');
        if (this.invite.bound_code) return no('已绑定过邀请码');
        if (body.code !== 'FRIEND7') return no('邀请码不存在', 'code');
        this.invite.bound_code = body.code;
        this.invite.bound_at = '2026-01-02 03:04:05';
        u.invite_bound = 1;
        return ok({ bonus_days: 1, expire_time_vip: '2099-01-02 00:00:00' });
      }
      case '/v1/acct/withdraw': return u ? ok(this.withdrawInfo) : no('未登录');
      case '/v1/acct/withdraw_address':
        if (body.password !== 'secret-1') return no('登录密码错误', 'password');
        this.withdrawInfo.address = body.address;
        return ok();
      case '/v1/acct/withdraw_apply': {
        const w = this.withdrawInfo;
        const a = Math.round(parseFloat(body.amount) * 100), bal = Math.round(parseFloat(w.balance) * 100);
        if (a < Math.round(parseFloat(w.min_amount) * 100)) return no('单次提现不能低于 ¥' + w.min_amount, 'amount');
        if (a > bal) return no('余额不足', 'amount');
        w.balance = ((bal - a) / 100).toFixed(2);
        w.frozen = (a / 100).toFixed(2);
        w.pending = 1;
        this.withdrawals.unshift({ amount: body.amount, fee: (Math.round(a * w.fee_rate / 100) / 100).toFixed(2), created_at: '2026-01-03 10:00:00', remark: '', status: 0 });
        return ok();
      }
      case '/v1/acct/articles': return ok({ list: this.articles.map(a => ({ id: a.id, title: a.title })) });
      case '/v1/acct/article': {
        const a = this.articles.find(x => String(x.id) === query.get('id'));
        return a ? ok(a) : no('文章不存在');
      }
      case '/v1/acct/ticket':
        if (!body.title) return no('请填写标题', 'title');
        if (!body.content) return no('请填写内容', 'content');
        this.tickets.unshift({ id: this.tickets.length + 1, title: body.title, content: body.content, status: 0, created_at: '2026-01-04 09:00:00' });
        return ok();
      case '/v1/acct/tickets': return u ? this.page(this.tickets, query) : no('未登录');
      default: return no('未知的请求');
    }
  }
  // Routes the page's account calls in a Playwright page (or context) to this stand-in.
  async install(target) {
    await target.route('**/v1/desktop', async route => {
      const r = route.request();
      let body = {};
      try { body = JSON.parse(r.postData() || '{}'); } catch (e) { /* empty */ }
      const a = this.desktopAnswer(r.method(), body);
      if (a === null) { await route.fulfill({ status: 404, contentType: 'text/plain', body: '404 page not found\n' }); return; }
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(a) });
    });
    await target.route('**/v1/acct/**', async route => {
      const r = route.request();
      const u = new URL(r.url());
      let body = {};
      try { body = JSON.parse(r.postData() || '{}'); } catch (e) { /* empty */ }
      const wait = this.delay ? this.delay(u) : 0; // holds an answer back, to make answers arrive out of order
      if (wait) await new Promise(res => setTimeout(res, wait));
      const a = this.answer(r.method(), u.pathname, body, u.searchParams);
      if (a === null) { await route.fulfill({ status: 502, body: 'backend down' }); return; }
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(a) });
    });
  }
}

module.exports = { AccountStandIn };
