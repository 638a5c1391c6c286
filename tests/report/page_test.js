// Opens a report page of the fixture in headless Chromium from a file: address, with the
// network off, over the DevTools protocol (--remote-debugging-pipe), and checks what a
// reader sees: no console error, every chart drawn, the fixture's figures, and filters that
// change them. Usage: node page_test.js CHROMIUM PAGE [SCREENSHOT.png]
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const assert = require('assert');
const { pathToFileURL } = require('url');

const [chromium, page, screenshot] = process.argv.slice(2);
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zem-report-chromium-'));
const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-extensions', '--mute-audio',
  '--user-data-dir=' + profile, '--remote-debugging-pipe', '--window-size=1280,2000'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const browser = spawn(chromium, args.concat(['about:blank']), { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
let stderr = '';
browser.stderr.on('data', (d) => { stderr += d; });

let nextId = 1;
const waiting = new Map();
const listeners = [];
let buffer = '';
browser.stdio[4].on('data', (chunk) => {
  buffer += chunk.toString('utf8');
  let end;
  while ((end = buffer.indexOf('\0')) >= 0) {
    const message = JSON.parse(buffer.slice(0, end));
    buffer = buffer.slice(end + 1);
    if (message.id && waiting.has(message.id)) {
      const { resolve, reject } = waiting.get(message.id);
      waiting.delete(message.id);
      if (message.error) reject(new Error(JSON.stringify(message.error)));
      else resolve(message.result);
    } else if (message.method) {
      listeners.forEach((listener) => listener(message));
    }
  }
});
function send(method, params, sessionId) {
  const id = nextId++;
  browser.stdio[3].write(JSON.stringify({ id, method, params: params || {}, sessionId }) + '\0');
  return new Promise((resolve, reject) => waiting.set(id, { resolve, reject }));
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
  const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
  const call = (method, params) => send(method, params, sessionId);
  const errors = [], requests = [];
  let loaded = false;
  listeners.push((m) => {
    if (m.sessionId !== sessionId) return;
    if (m.method === 'Runtime.consoleAPICalled' && (m.params.type === 'error' || m.params.type === 'assert'))
      errors.push('console: ' + m.params.args.map((a) => a.value || a.description).join(' '));
    if (m.method === 'Runtime.exceptionThrown') errors.push('exception: ' + JSON.stringify(m.params.exceptionDetails));
    if (m.method === 'Log.entryAdded' && m.params.entry.level === 'error') errors.push('log: ' + m.params.entry.text);
    if (m.method === 'Network.requestWillBeSent') requests.push(m.params.request.url);
    if (m.method === 'Page.loadEventFired') loaded = true;
  });
  await call('Runtime.enable');
  await call('Log.enable');
  await call('Page.enable');
  await call('Network.enable');
  await call('Network.emulateNetworkConditions', { offline: true, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  await call('Emulation.setDeviceMetricsOverride', { width: 1280, height: 2000, deviceScaleFactor: 1, mobile: false });
  const url = pathToFileURL(path.resolve(page)).href;
  await call('Page.navigate', { url });
  for (let i = 0; i < 200 && !loaded; ++i) await sleep(50);
  assert.ok(loaded, 'the page did not load');

  const evaluate = async (expression) => {
    const answer = await call('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
    if (answer.exceptionDetails) throw new Error(expression + ': ' + JSON.stringify(answer.exceptionDetails));
    return answer.result.value;
  };
  const drawn = async () => {
    for (let i = 0; i < 200; ++i) {
      if (await evaluate('window.zemReport !== undefined && window.zemReport.drawn()')) return;
      await sleep(50);
    }
    throw new Error('not every chart finished drawing');
  };
  // What the page shows: the headline as written, and the charts' own data.
  const shown = () => evaluate(`(() => {
    const figure = (k) => document.querySelector('[data-figure="' + k + '"]').textContent;
    const series = (id) => { const o = echarts.getInstanceByDom(document.getElementById(id)).getOption();
      const s = o.series[0];
      if (s.type === 'pie') return s.data.map((d) => [d.name, d.value]);
      const names = (o.yAxis[0].type === 'category' ? o.yAxis[0] : o.xAxis[0]).data;
      return names.map((n, i) => [n, s.data[i]]); };
    const painted = Array.from(document.querySelectorAll('.chart')).map((el) => {
      const canvas = el.querySelector('canvas');
      if (!canvas || canvas.width === 0 || canvas.height === 0) return el.id + ': no canvas';
      // Something other than the background was painted.
      const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      for (let i = 3; i < pixels.length; i += 4) if (pixels[i] !== 0) return 'ok';
      return el.id + ': blank';
    });
    return {
      headline: ['records', 'installs', 'sessions', 'days', 'firstDay', 'lastDay'].map(figure),
      perDay: series('chart-days'), top: series('chart-top'), adoption: series('chart-adoption'),
      groups: series('chart-groups'), modules: series('chart-modules'), versions: series('chart-versions'),
      triggers: series('chart-triggers'),
      topTable: Array.from(document.querySelectorAll('#top tbody tr')).map((tr) => Array.from(tr.cells).map((c) => c.textContent)),
      unknown: Array.from(document.querySelectorAll('#unknown tbody tr')).map((tr) => Array.from(tr.cells).map((c) => c.textContent)),
      painted,
    };
  })()`);

  await drawn();
  const all = await shown();
  assert.deepStrictEqual(all.painted, Array(7).fill('ok'));
  assert.deepStrictEqual(all.headline, ['11', '2', '5', '3', '2026-03-02', '2026-03-05']);
  assert.deepStrictEqual(all.perDay, [['2026-03-02', 4], ['2026-03-03', 4], ['2026-03-04', 0], ['2026-03-05', 3]]);
  assert.deepStrictEqual(all.top, [['1010 粘贴', 5], ['1013 复制', 2], ['1165 保存', 2], ['1164 打开', 1]]);
  assert.deepStrictEqual(all.adoption, [['1010 粘贴', 100], ['1013 复制', 100], ['1165 保存', 50], ['1164 打开', 50]]);
  assert.deepStrictEqual(all.topTable, [['1010', '粘贴', '剪切板', '5', '2'], ['1013', '复制', '剪切板', '2', '2'],
    ['1165', '保存', '主界面顶部的页签及通性功能', '2', '1'], ['1164', '打开', '打开', '1', '1']]);
  assert.deepStrictEqual(all.groups, [['剪切板', 7], ['主界面顶部的页签及通性功能', 2], ['打开', 1]]);
  assert.deepStrictEqual(all.modules, [['计价', 7], ['GCL', 4]]);
  assert.deepStrictEqual(all.versions, [['5.0.1', 6], ['5.1.0', 5]]);
  assert.deepStrictEqual(all.triggers, [['menu', 2], ['toolbar', 1], ['shortcut', 1], ['mouse', 1], ['keyboard', 1]]);
  assert.deepStrictEqual(all.unknown, [['99999', '1']]);

  if (screenshot) {
    const { data } = await call('Page.captureScreenshot', { format: 'png', captureBeyondViewport: true });
    fs.writeFileSync(screenshot, Buffer.from(data, 'base64'));
  }

  // The page's own filters, as a reader sets them.
  const choose = (id, value) => evaluate(`(() => { const el = document.getElementById('${id}');
    if (el.tagName === 'SELECT') el.value = Array.from(el.options).find((o) => o.textContent === '${value}').value;
    else el.value = '${value}';
    el.dispatchEvent(new Event('change')); })()`);
  await choose('module', 'GCL');
  await drawn();
  const gcl = await shown();
  assert.deepStrictEqual(gcl.headline, ['4', '1', '2', '2', '2026-03-03', '2026-03-05']);
  assert.deepStrictEqual(gcl.top, [['1010 粘贴', 2], ['1013 复制', 1], ['1164 打开', 1]]);
  assert.deepStrictEqual(gcl.triggers, [['menu', 1], ['mouse', 1]]);
  assert.deepStrictEqual(gcl.unknown, []);
  await choose('module', 'all');
  await choose('from', '2026-03-03');
  await choose('to', '2026-03-03');
  await drawn();
  const day = await shown();
  assert.deepStrictEqual(day.headline, ['4', '2', '2', '1', '2026-03-03', '2026-03-03']);
  assert.deepStrictEqual(day.modules, [['GCL', 2], ['计价', 2]]);
  assert.deepStrictEqual(day.adoption, [['1010 粘贴', 100], ['1164 打开', 50]]);
  await choose('version', '5.0.1');
  await drawn();
  assert.deepStrictEqual((await shown()).headline, ['2', '1', '1', '1', '2026-03-03', '2026-03-03']);

  assert.deepStrictEqual(errors, []);
  const outside = requests.filter((u) => !u.startsWith('file:') && !u.startsWith('data:') && u !== 'about:blank');
  assert.deepStrictEqual(outside, [], 'the page asked for something beyond itself');
}

main().then(() => { console.log('page: ok'); }, (error) => {
  console.error(error.stack || String(error));
  if (stderr) console.error('chromium said:\n' + stderr.slice(-2000));
  process.exitCode = 1;
}).finally(async () => {
  try { await send('Browser.close'); } catch (e) { /* gone already */ }
  setTimeout(() => { browser.kill(); fs.rmSync(profile, { recursive: true, force: true }); }, 200);
});
