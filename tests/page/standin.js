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
  }
  me() { return this.session ? this.users.get(this.session) : null; }
  answer(method, path, body) {
    this.calls.push({ method, path, body });
    const u = this.me();
    switch (path) {
      case '/v1/acct/auth_config': return ok({ email_verify: false, login_email_verify: false });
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
      case '/v1/acct/checkin': return u ? ok({ expire_time: '2099-01-02 00:00:00' }) : no('未登录');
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
