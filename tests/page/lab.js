// Starts what the page tests need on loopback: a v2ray VMess node (mapping site.example to a
// local web server), the lab broker listing it, and varkel-client with every outside setting
// pointed at a closed local port. With { account: true } the lab account backend runs as well
// and the client's account API is that backend (no stored sign-in), with a fake xdg-open first
// on the client's PATH that records the addresses it is asked to open.
'use strict';
const { spawn, execFile, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const http = require('node:http');

const BIN = process.env.VARKEL_BIN_DIR || path.resolve(__dirname, '../../build/bin');

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}
async function waitPort(port, ms = 20000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const ok = await new Promise(r => {
      const c = net.connect(port, '127.0.0.1');
      c.once('connect', () => { c.destroy(); r(true); });
      c.once('error', () => r(false));
    });
    if (ok) return;
    await new Promise(r => setTimeout(r, 100));
  }
  throw new Error('port ' + port + ' did not open');
}

// The node-credential secret the account backend seals node credentials with and the client
// opens them with (80 hex digits).
const NODE_SECRET = '5eed'.repeat(20);

class Lab {
  constructor(opts) {
    this.opts = Object.assign({ account: false, tickMs: 1000 }, opts || {});
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'varkel-page-'));
    this.procs = [];
    this.logs = {};
  }
  start(name, cmd, args, env) {
    const p = spawn(cmd, args, { env: Object.assign({}, process.env, env || {}), stdio: ['ignore', 'pipe', 'pipe'] });
    this.logs[name] = '';
    const keep = d => { this.logs[name] = (this.logs[name] + d).slice(-20000); };
    p.stdout.on('data', keep);
    p.stderr.on('data', keep);
    this.procs.push(p);
    return p;
  }
  async up() {
    const [site, node, node2, broker, control, socks, httpPort] = await Promise.all([freePort(), freePort(), freePort(), freePort(), freePort(), freePort(), freePort()]);
    Object.assign(this, { sitePort: site, nodePort: node, node2Port: node2, brokerPort: broker, controlPort: control, socksPort: socks, httpPort });
    this.control = 'http://127.0.0.1:' + control;

    // The demo site: a page large enough that a fetch shows in the traffic figures.
    this.siteBody = 'lab site ' + 'x'.repeat(200000);
    this.site = http.createServer((req, res) => { res.end(this.siteBody); });
    await new Promise(r => this.site.listen(site, '127.0.0.1', r));

    const uuid = crypto.randomUUID();
    this.uuid = uuid;
    const v2 = {
      log: { loglevel: 'warning' },
      inbounds: [node, node2].map(port => ({ listen: '127.0.0.1', port, protocol: 'vmess', settings: { clients: [{ id: uuid, alterId: 0 }] } })),
      outbounds: [{ tag: 'blocked', protocol: 'blackhole', settings: {} },
        { tag: 'site', protocol: 'freedom', settings: { redirect: '127.0.0.1:' + site } },
        { tag: 'loopback', protocol: 'freedom', settings: {} }],
      // site.example and loopback addresses only: nothing else leaves through the node.
      routing: { domainStrategy: 'AsIs', rules: [{ type: 'field', domain: ['full:site.example'], outboundTag: 'site' },
        { type: 'field', ip: ['127.0.0.0/8', '::1/128'], outboundTag: 'loopback' }] },
    };
    fs.writeFileSync(path.join(this.dir, 'v2ray.json'), JSON.stringify(v2));
    // The broker lists the two inbounds under the account ids the page uses, so that picking a
    // node on the page selects this v2ray server.
    const desc = (id, port) => ({ id, name: 'Lab ' + id, protocol: 'vmess', address: '127.0.0.1', port, country: 'Lab',
      uuid, network: 'tcp', type: '', tls: false, extra: { alterID: 0 }, sig: new Array(64).fill(0) });
    this.nodeDescs = [desc('api-7', node), desc('api-9', node2)];
    fs.writeFileSync(path.join(this.dir, 'nodes.json'), JSON.stringify(this.nodeDescs));
    this.start('v2ray', '/usr/bin/v2ray', ['-config', path.join(this.dir, 'v2ray.json')]);
    this.start('broker', path.join(BIN, 'varkel-lab'), ['broker', '--listen', '127.0.0.1:' + broker,
      '--key-file', path.join(this.dir, 'token.key'), '--exit-host', 'lab-exit', '--bridge', 'b1=127.0.0.1:9',
      '--nodes', path.join(this.dir, 'nodes.json')]);
    await waitPort(node);
    await waitPort(broker);

    const dead = 'http://127.0.0.1:9';
    this.env = {
      HOME: this.dir, XDG_CONFIG_HOME: this.dir, GSETTINGS_BACKEND: 'keyfile',
      VARKEL_DEFAULT_API_URL: dead + '/api', VARKEL_DEFAULT_CONFIG_URL: dead + '/api/config',
      VARKEL_RULES_DOMAIN_URLS: dead + '/d', VARKEL_RULES_IP_URLS: dead + '/i', VARKEL_LAMBDA_ENDPOINT: dead,
      VARKEL_IP_ECHO_HOST: 'site.example',
    };
    this.cfgPath = path.join(this.dir, 'Varkel', 'varkel-client.json');
    if (this.opts.account) await this.startAccount();
    execFileSync(path.join(BIN, 'varkel-client'), ['-generate-config'], { env: Object.assign({}, process.env, this.env) });
    const cfg = JSON.parse(fs.readFileSync(this.cfgPath, 'utf8'));
    Object.assign(cfg, {
      broker_url: 'http://127.0.0.1:' + broker, control_addr: '127.0.0.1:' + control,
      socks_addr: '127.0.0.1:' + socks, http_addr: '127.0.0.1:' + httpPort, selected_node: '',
    });
    // The signed-in session the account nodes need before a connect (the stand-in's user); against
    // the real backend the page signs in itself.
    if (!this.opts.account) Object.assign(cfg, { api_token: 'lab-session', api_email: 'lab@example.com' });
    fs.writeFileSync(this.cfgPath, JSON.stringify(cfg, null, 2));
    await this.startClient();
  }
  // The lab account backend on a free loopback port, with fast password hashing; the client's
  // account API and configuration URL point at it.
  async startAccount() {
    this.accountPort = await freePort();
    this.account = 'http://127.0.0.1:' + this.accountPort;
    this.start('account', path.join(BIN, 'varkel-lab'), ['account', '--listen', '127.0.0.1:' + this.accountPort,
      '--db', path.join(this.dir, 'account.db'), '--kdf-iterations', '1000'], { VARKEL_NODE_SECRET: NODE_SECRET });
    await waitPort(this.accountPort);
    // A stand-in for the desktop's browser launcher: it only records what it was asked to open.
    const bin = path.join(this.dir, 'bin');
    fs.mkdirSync(bin);
    this.opened = path.join(this.dir, 'opened.txt');
    fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nprintf \'%s\\n\' "$1" >> "' + this.opened + '"\n', { mode: 0o755 });
    Object.assign(this.env, {
      VARKEL_DEFAULT_API_URL: this.account + '/api', VARKEL_NODE_SECRET: NODE_SECRET,
      VARKEL_ACCOUNT_TICK_MS: String(this.opts.tickMs), PATH: bin + ':' + process.env.PATH,
    });
  }
  // The addresses the client asked the fake browser launcher to open, oldest first.
  openedUrls() {
    try { return fs.readFileSync(this.opened, 'utf8').split('\n').filter(Boolean); } catch (e) { return []; }
  }
  // An admin or API call on the account backend; the parsed envelope.
  async labCall(p, body) {
    const r = await fetch(this.account + p, body === undefined ? {} :
      { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    const text = await r.text();
    try { return JSON.parse(text); } catch (e) { throw new Error(p + ': HTTP ' + r.status + ' ' + text.slice(0, 300)); }
  }
  // The client runs unelevated (as the user nobody when the tests run as root), like a desktop
  // user's copy: global mode then asks for elevation.
  async startClient() {
    let cmd = path.join(BIN, 'varkel-client'), args = ['-c', this.cfgPath];
    if (process.getuid() === 0) {
      execFileSync('/usr/bin/chown', ['-R', '65534:65534', this.dir]);
      args = ['--reuid=nobody', '--regid=nogroup', '--clear-groups', cmd, ...args];
      cmd = '/usr/bin/setpriv';
    }
    this.client = this.start('client', cmd, args, this.env);
    await waitPort(this.controlPort);
  }
  async stopClient() {
    const c = this.client;
    if (!c || c.exitCode !== null) return;
    await new Promise(r => { c.once('exit', r); c.kill('SIGKILL'); });
  }
  async status() {
    const r = await fetch(this.control + '/v1/status', { method: 'POST', body: '{}' });
    return r.json();
  }
  // GET through the client's SOCKS5 proxy (the name resolved by the proxy). Asynchronous: the
  // demo site answers from this process.
  socksGet(url) {
    return new Promise((resolve, reject) => {
      execFile('/usr/bin/curl', ['-sS', '--max-time', '10', '--socks5-hostname', '127.0.0.1:' + this.socksPort, url],
        { maxBuffer: 1 << 24 }, (err, out, errOut) => err ? reject(new Error(errOut || err.message)) : resolve(out));
    });
  }
  async down() {
    for (const p of this.procs) if (p.exitCode === null) p.kill('SIGKILL');
    if (this.site) this.site.close();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

module.exports = { Lab, freePort, NODE_SECRET };
