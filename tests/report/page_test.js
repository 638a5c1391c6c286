// Opens a report page of the fixture in headless Chromium from a file: address, with the
// network off, over the DevTools protocol (--remote-debugging-pipe), and checks what a
// reader sees: no console error, every chart drawn, the fixture's figures and zemctl's own
// views, filters that change them and stay in the address, Chinese drawn in a CJK font, one
// column at 390 px, charts with text labels and tables, keyboard reach, and a policy that
// runs the page's own scripts only. Every wait is on a condition the page reports.
// Usage: node page_test.js CHROMIUM PAGE SUMMARY.json GCL-SUMMARY.json COLLECTOR-PAGE FUNNELS.json
//   FULL-PAGE [SCREENSHOT.png]
// FUNNELS.json: {steps: zemctl's summary --funnel steps}; FULL-PAGE: a page without the
// sessions' order, made for --module GCL --ver 5.0.1 --funnel 1010,1013.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const assert = require('assert');
const { pathToFileURL } = require('url');

const [chromium, page, allFile, gclFile, collectorPage, funnelsFile, fullPage, screenshot] = process.argv.slice(2);
const zemctl = { all: JSON.parse(fs.readFileSync(allFile, 'utf8')), gcl: JSON.parse(fs.readFileSync(gclFile, 'utf8')) };
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zem-report-chromium-'));
const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-extensions', '--mute-audio',
  '--user-data-dir=' + profile, '--remote-debugging-pipe', '--window-size=1280,2000'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const browser = spawn(chromium, args.concat(['about:blank']), { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
let stderr = '';
browser.stderr.on('data', (d) => { stderr += d; });

// What the test is waiting for, said if the run as a whole outlasts ctest's patience.
let step = 'starting Chromium';
const watchdog = setTimeout(() => {
  console.error('still waiting for: ' + step);
  process.exit(1);
}, 150000);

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

// WCAG's contrast ratio of two #rrggbb colours.
function contrast(a, b) {
  const luminance = (hex) => {
    const [r, g, bl] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255)
      .map((c) => (c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4)));
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [l1, l2] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (l1 + 0.05) / (l2 + 0.05);
}

async function main() {
  const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
  const call = (method, params) => send(method, params, sessionId);
  const errors = [], requests = [];
  let onLoad = null;
  listeners.push((m) => {
    if (m.sessionId !== sessionId) return;
    if (m.method === 'Runtime.consoleAPICalled' && (m.params.type === 'error' || m.params.type === 'assert'))
      errors.push('console: ' + m.params.args.map((a) => a.value || a.description).join(' '));
    if (m.method === 'Runtime.exceptionThrown') errors.push('exception: ' + JSON.stringify(m.params.exceptionDetails));
    if (m.method === 'Log.entryAdded' && m.params.entry.level === 'error') errors.push('log: ' + m.params.entry.text);
    if (m.method === 'Network.requestWillBeSent') requests.push(m.params.request.url);
    if (m.method === 'Page.loadEventFired' && onLoad) onLoad();
  });
  await call('Runtime.enable');
  await call('Log.enable');
  await call('Page.enable');
  await call('Network.enable');
  await call('DOM.enable');
  await call('CSS.enable');
  await call('Network.emulateNetworkConditions', { offline: true, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  const viewport = (width) => call('Emulation.setDeviceMetricsOverride', { width, height: 2000, deviceScaleFactor: 1, mobile: false });
  await viewport(1280);
  const evaluate = async (expression) => {
    const answer = await call('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
    if (answer.exceptionDetails) throw new Error(expression + ': ' + JSON.stringify(answer.exceptionDetails));
    return answer.result.value;
  };
  const drawn = async (what) => {
    step = 'every chart drawn: ' + what;
    await evaluate('window.zemReport.whenDrawn()');
  };
  const url = pathToFileURL(path.resolve(page)).href;
  const navigate = async (address) => {
    step = 'the page to load: ' + address;
    const loaded = new Promise((resolve) => { onLoad = resolve; });
    await call('Page.navigate', { url: address });
    await loaded;
  };
  // By way of a blank page, so that an address differing only in its fragment loads anew.
  const open = async (address) => {
    await navigate('about:blank');
    await navigate(address);
    await drawn(address);
  };
  await open(url);

  // What the page shows: the headline as written, and the charts' own data.
  const shown = () => evaluate(`(() => {
    const figure = (k) => document.querySelector('[data-figure="' + k + '"]').textContent;
    const series = (id) => { const o = echarts.getInstanceByDom(document.getElementById(id)).getOption();
      const s = o.series[0];
      const names = (o.yAxis[0].type === 'category' ? o.yAxis[0] : o.xAxis[0]).data;
      return names.map((n, i) => [n, s.data[i]]); };
    const rows = (selector) => Array.from(document.querySelectorAll(selector + ' tbody tr'))
      .map((tr) => Array.from(tr.cells).map((c) => c.textContent));
    const painted = Array.from(document.querySelectorAll('.chart')).map((el) => {
      const canvas = el.querySelector('canvas');
      if (!canvas || canvas.width === 0 || canvas.height === 0) return el.id + ': no canvas';
      // Something other than the background was painted.
      const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      for (let i = 3; i < pixels.length; i += 4) if (pixels[i] !== 0) return 'ok';
      return el.id + ': blank';
    });
    const f = window.zemReport.figures;
    return {
      headline: ['records', 'installs', 'sessions', 'days', 'firstDay', 'lastDay'].map(figure),
      perDay: series('chart-days'), top: series('chart-top'), adoption: series('chart-adoption'),
      groups: series('chart-groups'), modules: series('chart-modules'), versions: series('chart-versions'),
      triggers: series('chart-triggers'), activePerDay: series('chart-active'), activePerWeek: series('chart-weeks'),
      topTable: rows('#top'), unknown: rows('#unknown'), retention: rows('#retention'), next: rows('#next'),
      versionWeeks: f.versionWeeks, hours: rows('#chart-hours-table'),
      painted,
    };
  })()`);
  // zemctl's views in the page's terms.
  const expected = (summary) => ({
    activePerDay: summary.activeInstallsByDay.map((d) => [d.day, d.installs]),
    activePerWeek: summary.activeInstallsByWeek.map((w) => [w.week, w.installs]),
    retention: (() => {
      const cohorts = {};
      summary.retentionByWeek.forEach((r) => {
        (cohorts[r.cohort] = cohorts[r.cohort] || [r.cohort, String(r.cohortInstalls)])[2 + r.weeksLater] =
          Math.round(1000 * r.share) / 10 + '%';
      });
      return Object.values(cohorts);
    })(),
    versionShares: summary.adoptionByVersion.map((a) => [a.week, a.version, Math.round(1000 * a.share) / 10]),
  });
  const versionShares = (weeks) => {
    const list = [];
    weeks.weeks.forEach((w, i) => weeks.series.forEach((s) => { if (s.shares[i] > 0) list.push([w, s.name, s.shares[i]]); }));
    return list;
  };
  const checkViews = (seen, summary) => {
    const want = expected(summary);
    // The page also shows the days without records, at 0.
    assert.deepStrictEqual(seen.activePerDay.filter((d) => want.activePerDay.some((w) => w[0] === d[0])), want.activePerDay);
    assert.deepStrictEqual(seen.activePerWeek, want.activePerWeek);
    assert.deepStrictEqual(seen.retention, want.retention);
    assert.deepStrictEqual(versionShares(seen.versionWeeks), want.versionShares);
  };

  const all = await shown();
  assert.deepStrictEqual(all.painted, Array(all.painted.length).fill('ok'));
  assert.strictEqual(all.painted.length, 12, 'charts');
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
  checkViews(all, zemctl.all);
  // As zemctl computed them: next actions and the hours.
  assert.deepStrictEqual(all.next, zemctl.all.nextActions.map((n) => [n.code + ' ' + (n.name || ''), n.next + ' ' + (n.nextName || ''), String(n.count)]));
  const weekdays = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];
  assert.deepStrictEqual(all.hours, zemctl.all.hourWeekday.filter((c) => c.records)
    .map((c) => [weekdays[c.weekday - 1], String(c.hour), String(c.records)]));
  // Version order, and the groups past the first ten as "other".
  assert.deepStrictEqual(await evaluate("['5.10.0', '5.9.1', '5.9', '5.9.0', '6.0-beta', '6.0'].sort(window.zemReport.versionCompare)"),
    ['5.9', '5.9.0', '5.9.1', '5.10.0', '6.0', '6.0-beta']);
  assert.deepStrictEqual(await evaluate('window.zemReport.topAndOther([...Array(12).keys()].map((i) => ["g" + i, 12 - i]), 10)'),
    [...Array(10).keys()].map((i) => ['g' + i, 12 - i]).concat([['other', 3]]));

  // Chinese is drawn in a CJK font, every glyph of it (not boxes from a last-resort font).
  step = 'the fonts of a Chinese label';
  const { root } = await call('DOM.getDocument', { depth: -1 });
  const { nodeId } = await call('DOM.querySelector', { nodeId: root.nodeId, selector: '#top tbody tr td:nth-child(3)' });
  const { fonts } = await call('CSS.getPlatformFontsForNode', { nodeId });
  const cjk = /CJK|YaHei|SimSun|PingFang|Hiragino|Source Han|WenQuanYi/i;
  assert.ok(fonts.length > 0 && fonts.every((f) => cjk.test(f.familyName)), JSON.stringify(fonts));
  assert.strictEqual(fonts.reduce((n, f) => n + f.glyphCount, 0), '剪切板'.length, JSON.stringify(fonts));
  assert.strictEqual(await evaluate('document.documentElement.lang'), 'zh-CN');

  // Every chart is an image with a text label, and shows its data as a table in its place.
  const labels = await evaluate(`Array.from(document.querySelectorAll('.chart')).map((el) => [el.id, el.getAttribute('role'), el.getAttribute('aria-label')])`);
  labels.forEach(([id, role, text]) => {
    assert.strictEqual(role, 'img', id);
    assert.ok(text && text.length > 10, id + ': ' + text);
  });
  assert.ok(labels.find(([id]) => id === 'chart-top')[2].includes('1010 粘贴 5'));
  const toggled = await evaluate(`(() => {
    const button = document.querySelector('[data-chart="chart-top"] button.as-table');
    button.click();
    const table = document.getElementById('chart-top-table');
    const seen = [button.getAttribute('aria-pressed'), table.hidden, document.getElementById('chart-top').hidden,
      Array.from(table.querySelectorAll('tbody tr')).map((tr) => Array.from(tr.cells).map((c) => c.textContent))];
    button.click();
    return seen.concat([table.hidden]);
  })()`);
  assert.deepStrictEqual(toggled, ['true', false, true, [['1010 粘贴', '5'], ['1013 复制', '2'], ['1165 保存', '2'], ['1164 打开', '1']], true]);
  await drawn('after the table was shown and hidden');
  // Colours of 3:1 or more against the cards.
  const background = await evaluate(`(() => { const c = getComputedStyle(document.querySelector('section')).backgroundColor.match(/[0-9]+/g);
    return '#' + c.slice(0, 3).map((x) => Number(x).toString(16).padStart(2, '0')).join(''); })()`);
  (await evaluate('window.zemReport.palette')).forEach((colour) =>
    assert.ok(contrast(colour, background) >= 3, colour + ' on ' + background + ': ' + contrast(colour, background).toFixed(2)));

  // The keyboard reaches every control and every table.
  step = 'tabbing through the page';
  const reachable = await evaluate(`Array.from(document.querySelectorAll('input, select, button, .scroll'))
    .filter((el) => !el.closest('[hidden]')).map((el) => el.id || el.getAttribute('aria-controls') || el.getAttribute('aria-label'))`);
  const reached = new Set();
  for (let i = 0; i < reachable.length * 3 + 20; ++i) {
    await call('Input.dispatchKeyEvent', { type: 'keyDown', key: 'Tab', code: 'Tab', windowsVirtualKeyCode: 9 });
    await call('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Tab', code: 'Tab', windowsVirtualKeyCode: 9 });
    reached.add(await evaluate(`(() => { const el = document.activeElement;
      return el.id || el.getAttribute('aria-controls') || el.getAttribute('aria-label'); })()`));
  }
  assert.deepStrictEqual(reachable.filter((name) => !reached.has(name)), []);

  if (screenshot) {
    const { data } = await call('Page.captureScreenshot', { format: 'png', captureBeyondViewport: true });
    fs.writeFileSync(screenshot, Buffer.from(data, 'base64'));
  }

  // The page's own filters, as a reader sets them, kept in the address.
  const choose = (id, value) => evaluate(`(() => { const el = document.getElementById('${id}');
    if (el.tagName === 'SELECT') el.value = Array.from(el.options).find((o) => o.textContent === '${value}').value;
    else el.value = '${value}';
    el.dispatchEvent(new Event('change')); })()`);
  await choose('module', 'GCL');
  await drawn('module GCL');
  const gcl = await shown();
  assert.deepStrictEqual(gcl.headline, ['4', '1', '2', '2', '2026-03-03', '2026-03-05']);
  assert.deepStrictEqual(gcl.top, [['1010 粘贴', 2], ['1013 复制', 1], ['1164 打开', 1]]);
  assert.deepStrictEqual(gcl.triggers, [['menu', 1], ['mouse', 1]]);
  assert.deepStrictEqual(gcl.unknown, []);
  checkViews(gcl, zemctl.gcl);
  assert.strictEqual(await evaluate('location.hash'), '#module=GCL');
  await choose('module', 'all');
  await choose('from', '2026-03-03');
  await choose('to', '2026-03-03');
  await drawn('2026-03-03');
  const day = await shown();
  assert.deepStrictEqual(day.headline, ['4', '2', '2', '1', '2026-03-03', '2026-03-03']);
  assert.deepStrictEqual(day.modules, [['GCL', 2], ['计价', 2]]);
  assert.deepStrictEqual(day.adoption, [['1010 粘贴', 100], ['1164 打开', 50]]);
  await choose('version', '5.0.1');
  await drawn('version 5.0.1');
  assert.deepStrictEqual((await shown()).headline, ['2', '1', '1', '1', '2026-03-03', '2026-03-03']);
  assert.strictEqual(await evaluate('location.hash'), '#from=2026-03-03&to=2026-03-03&version=5.0.1');
  // A shared address opens on its view.
  await open(url + '#from=2026-03-03&to=2026-03-03&module=' + encodeURIComponent('计价'));
  assert.deepStrictEqual((await shown()).headline, ['2', '1', '1', '1', '2026-03-03', '2026-03-03']);

  // Funnels typed in the page, counted as zemctl counts them, kept in the address.
  const funnelShown = () => evaluate(`({ funnel: window.zemReport.funnel.map((s) => [s.step, s.code, s.sessions, s.share]),
    table: Array.from(document.querySelectorAll('#chart-funnel-table tbody tr')).map((tr) => Array.from(tr.cells).map((c) => c.textContent)),
    note: document.getElementById('funnel-note').textContent, invalid: document.getElementById('funnel').getAttribute('aria-invalid'),
    steps: document.getElementById('funnel').value, label: document.getElementById('chart-funnel').getAttribute('aria-label') })`);
  const zemctlFunnel = (summary) => summary.funnel.map((s) => [s.step, s.code, s.sessions, s.share]);
  await open(url);
  assert.deepStrictEqual((await funnelShown()).funnel, [], 'a page made without --funnel has no steps');
  const funnels = JSON.parse(fs.readFileSync(funnelsFile, 'utf8'));
  for (const [steps, summary] of Object.entries(funnels)) {
    await choose('funnel', steps);
    await drawn('funnel ' + steps);
    const seen = await funnelShown();
    assert.deepStrictEqual(seen.funnel, zemctlFunnel(summary), steps);
    assert.deepStrictEqual(seen.table.map((row) => row[1]), summary.funnel.map((s) => String(s.sessions)), steps);
    assert.strictEqual(await evaluate('location.hash'), '#funnel=' + steps);
  }
  assert.ok(zemctlFunnel(funnels['1010,1010,1013'])[1][2] > 0, 'the fixture has a session with 1010 twice');
  // Picked from the codes, typed wrongly, opened from a shared address.
  await choose('funnel', '1010, ');
  await choose('funnel-code', '1013 复制');
  assert.strictEqual((await funnelShown()).steps, '1010, ', 'choosing a code alone adds no step');
  await evaluate(`document.getElementById('funnel-add').click()`);
  await drawn('a step added');
  const added = await funnelShown();
  assert.deepStrictEqual([added.steps, added.funnel], ['1010,1013', zemctlFunnel(funnels['1010,1013,1165,1164']).slice(0, 2)]);
  const typo = '1010,x13';
  await choose('funnel', typo);
  const wrong = await funnelShown();
  assert.deepStrictEqual([wrong.invalid, wrong.note.includes('not "x13"')], ['true', true]);
  await open(url + '#module=GCL&funnel=1013,1010');
  const shared = await funnelShown();
  assert.deepStrictEqual([shared.steps, shared.funnel], ['1013,1010', zemctlFunnel(funnels['1013,1010'])]);
  // A page without the sessions' order shows the funnel zemctl drew for it, and for other
  // steps names the command that draws them.
  const full = pathToFileURL(path.resolve(fullPage)).href;
  await open(full);
  const given = await funnelShown();
  assert.strictEqual(given.steps, '1010,1013');
  assert.deepStrictEqual(given.funnel.map((s) => s[1]), [1010, 1013]);
  await choose('funnel', '1013,1010');
  await drawn('a funnel not in the page');
  const missing = await funnelShown();
  const command = 'zemctl report html --funnel 1013,1010 --module GCL --ver 5.0.1 --out report.html';
  assert.deepStrictEqual(missing.funnel, []);
  assert.ok(missing.note.includes('no room') && missing.note.endsWith(command), missing.note);
  assert.strictEqual(await evaluate(`document.getElementById('funnel-command').textContent`), command);
  assert.ok(missing.label.includes(command), missing.label);
  assert.strictEqual(await evaluate('location.hash'), '#funnel=1013,1010');

  // A phone's width: one column, nothing wider than the screen, every chart drawn to fit.
  await open(url);
  await viewport(390);
  await evaluate('new Promise((resolve) => requestAnimationFrame(() => resolve(true)))');
  await drawn('390 px');
  // (The viewport less a scroll bar's width, if it shows one.)
  const narrow = await evaluate(`(() => { const width = document.documentElement.clientWidth; return {
    overflow: document.documentElement.scrollWidth - width, fits: width <= 390,
    columns: new Set(Array.from(document.querySelectorAll('main > section')).filter((s) => !s.hidden).map((s) => s.getBoundingClientRect().left)).size,
    wider: Array.from(document.querySelectorAll('main > section, .chart canvas, header > *')).filter((el) => el.getBoundingClientRect().right > width + 0.5)
      .map((el) => el.id || el.className || el.tagName),
  }; })()`);
  assert.deepStrictEqual(narrow, { overflow: 0, fits: true, columns: 1, wider: [] });
  assert.deepStrictEqual((await shown()).painted.filter((p) => p !== 'ok'), []);

  // Reference collector lines: installs not known, and no share made from them; a session
  // of two versions counted once, and in each version.
  await viewport(1280);
  await open(pathToFileURL(path.resolve(collectorPage)).href);
  const collector = await shown();
  assert.deepStrictEqual(collector.headline, ['3', 'not known', '2', '2', '2026-03-02', '2026-03-03']);
  assert.deepStrictEqual(collector.topTable.map((row) => row[4]), ['not known', 'not known']);
  assert.deepStrictEqual(collector.adoption, [['1010 粘贴', '-'], ['1013 复制', '-']]);
  assert.ok((await evaluate(`document.getElementById('chart-adoption').getAttribute('aria-label')`)).includes('installs not known'));
  await choose('version', '5.1.0');
  await drawn('collector lines, version 5.1.0');
  assert.deepStrictEqual((await shown()).headline, ['2', 'not known', '2', '2', '2026-03-02', '2026-03-03']);
  await choose('version', '5.0.1');
  await drawn('collector lines, version 5.0.1');
  assert.deepStrictEqual((await shown()).headline, ['1', 'not known', '1', '1', '2026-03-02', '2026-03-02']);

  assert.deepStrictEqual(errors, []);
  const outside = requests.filter((u) => !u.startsWith('file:') && !u.startsWith('data:') && u !== 'about:blank');
  assert.deepStrictEqual(outside, [], 'the page asked for something beyond itself');

  // The policy runs the page's own scripts and nothing put in later.
  const policy = await evaluate(`document.querySelector('meta[http-equiv="Content-Security-Policy"]').content`);
  const scripts = policy.split(';').find((p) => p.trim().startsWith('script-src'));
  assert.ok(!/unsafe-inline/.test(scripts) && /'sha256-/.test(scripts), scripts);
  assert.strictEqual(await evaluate(`(() => { const s = document.createElement('script');
    s.textContent = 'window.injected = true;'; document.body.appendChild(s);
    const b = document.createElement('button'); b.setAttribute('onclick', 'window.injected = true'); document.body.appendChild(b); b.click();
    return window.injected === undefined; })()`), true);
}

main().then(() => { console.log('page: ok'); }, (error) => {
  console.error(error.stack || String(error));
  if (stderr) console.error('chromium said:\n' + stderr.slice(-2000));
  process.exitCode = 1;
}).finally(async () => {
  clearTimeout(watchdog);
  try { await send('Browser.close'); } catch (e) { /* gone already */ }
  setTimeout(() => { browser.kill(); fs.rmSync(profile, { recursive: true, force: true }); }, 200);
});
