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
  }
  me() { return this.session ? this.users.get(this.session) : null; }
  answer(method, path, body) {
    this.calls.push({ method, path, body });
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
      default: return no('未知的请求');
    }
  }
  // Routes the page's account calls in a Playwright page (or context) to this stand-in.
  async install(target) {
    await target.route('**/v1/acct/**', async route => {
      const r = route.request();
      const p = new URL(r.url()).pathname;
      let body = {};
      try { body = JSON.parse(r.postData() || '{}'); } catch (e) { /* empty */ }
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(this.answer(r.method(), p, body)) });
    });
  }
}

module.exports = { AccountStandIn };
