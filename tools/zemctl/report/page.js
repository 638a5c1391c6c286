// The report page: every figure is computed here from the rows zemctl wrote, so that the
// filters in the page give the same answers as zemctl's own filters.
(function () {
  'use strict';
  var data = JSON.parse(document.getElementById('zem-data').textContent);
  var triggerOrder = ['menu', 'toolbar', 'shortcut', 'mouse', 'keyboard', 'program'];
  var charts = {};
  var drawn = {};

  function byId(id) { return document.getElementById(id); }
  function label(text) { return text === '' ? '(none)' : text; }
  function codeName(entry) { return entry.length > 1 ? entry[0] + ' ' + entry[1] : String(entry[0]); }

  function fillSelect(select, names) {
    names.map(function (name, i) { return [name, i]; })
      .sort(function (a, b) { return a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0; })
      .forEach(function (pair) {
        var option = document.createElement('option');
        option.value = String(pair[1]);
        option.textContent = label(pair[0]);
        select.appendChild(option);
      });
  }

  function current() {
    return {
      from: byId('from').value, to: byId('to').value,
      module: byId('module').value === '' ? -1 : Number(byId('module').value),
      version: byId('version').value === '' ? -1 : Number(byId('version').value)
    };
  }

  // Every figure of the page for filter f. Each table's rows start with day, module and
  // version: counts (code, records), triggerCounts (trigger, records), installs (install),
  // sessions (session), adoption (install, code: which installs used the leading actions).
  function compute(f) {
    var days = data.days;
    var kept = function (rows, r) {
      var day = days[rows[r]];
      return !((f.from && day < f.from) || (f.to && day > f.to) ||
               (f.module >= 0 && rows[r + 1] !== f.module) || (f.version >= 0 && rows[r + 2] !== f.version));
    };
    var out = { records: 0, installs: 0, sessions: 0, days: 0, firstDay: '', lastDay: '' };
    var installs = {}, sessions = {}, perDay = {}, perCode = {}, perModule = {}, perVersion = {};
    var perTrigger = {}, codeInstalls = {}, rows = data.counts, r;
    for (r = 0; r < rows.length; r += 5) {
      if (!kept(rows, r)) continue;
      var day = days[rows[r]], code = rows[r + 3], n = rows[r + 4];
      out.records += n;
      perDay[day] = (perDay[day] || 0) + n;
      perCode[code] = (perCode[code] || 0) + n;
      perModule[rows[r + 1]] = (perModule[rows[r + 1]] || 0) + n;
      perVersion[rows[r + 2]] = (perVersion[rows[r + 2]] || 0) + n;
    }
    for (rows = data.triggerCounts, r = 0; r < rows.length; r += 5) {
      if (kept(rows, r)) perTrigger[data.triggers[rows[r + 3]]] = (perTrigger[data.triggers[rows[r + 3]]] || 0) + rows[r + 4];
    }
    for (rows = data.installs, r = 0; r < rows.length; r += 4) if (kept(rows, r)) installs[rows[r + 3]] = true;
    for (rows = data.sessions, r = 0; r < rows.length; r += 4) if (kept(rows, r)) sessions[rows[r + 3]] = true;
    for (rows = data.adoption, r = 0; r < rows.length; r += 5) {
      if (kept(rows, r)) (codeInstalls[rows[r + 4]] = codeInstalls[rows[r + 4]] || {})[rows[r + 3]] = true;
    }
    out.installs = Object.keys(installs).length;
    out.sessions = Object.keys(sessions).length;
    var dayList = Object.keys(perDay).sort();
    out.days = dayList.length;
    out.firstDay = dayList.length ? dayList[0] : '';
    out.lastDay = dayList.length ? dayList[dayList.length - 1] : '';
    // Every day from the first to the last, the days without records at 0.
    out.perDay = [];
    if (dayList.length) {
      for (var t = Date.parse(out.firstDay + 'T00:00:00Z'); t <= Date.parse(out.lastDay + 'T00:00:00Z'); t += 86400000) {
        var text = new Date(t).toISOString().slice(0, 10);
        out.perDay.push([text, perDay[text] || 0]);
      }
    }
    var known = [], unknown = [], groups = {};
    Object.keys(perCode).forEach(function (c) {
      var entry = data.codes[c];
      var item = { code: entry[0], entry: entry, records: perCode[c],
                   installs: codeInstalls[c] ? Object.keys(codeInstalls[c]).length : 0, adoptable: data.adoptionCodes.indexOf(Number(c)) >= 0 };
      if (entry.length > 1) {
        known.push(item);
        groups[entry[2]] = (groups[entry[2]] || 0) + perCode[c];
      } else {
        unknown.push(item);
      }
    });
    var order = function (a, b) { return b.records - a.records || a.code - b.code; };
    out.top = known.sort(order).slice(0, data.top);
    out.unknown = unknown.sort(order);
    var pairs = function (table, names) {
      return Object.keys(table).map(function (k) { return [names ? label(names[k]) : k, table[k]]; })
        .sort(function (a, b) { return b[1] - a[1] || (a[0] < b[0] ? -1 : 1); });
    };
    out.groups = pairs(groups);
    out.modules = pairs(perModule, data.modules);
    out.versions = pairs(perVersion, data.versions);
    out.triggers = triggerOrder.filter(function (t) { return perTrigger[t]; })
      .map(function (t) { return [t, perTrigger[t]]; });
    return out;
  }

  function chart(id, option) {
    var element = byId(id);
    var instance = charts[id] || (charts[id] = echarts.init(element, null, { renderer: 'canvas' }));
    drawn[id] = false;
    instance.off('finished');
    instance.on('finished', function () { drawn[id] = true; element.dataset.drawn = 'true'; });
    element.dataset.drawn = 'false';
    instance.setOption(option, true);
  }

  function bars(names, values, horizontal, formatter) {
    var category = { type: 'category', data: names, axisLabel: { interval: 0, width: 140, overflow: 'truncate' } };
    var value = { type: 'value', max: formatter ? 100 : null };
    return {
      grid: { left: horizontal ? 150 : 50, right: horizontal ? 56 : 24, top: 24, bottom: 40 },
      tooltip: { trigger: 'axis' },
      xAxis: horizontal ? value : category,
      yAxis: horizontal ? Object.assign(category, { inverse: true }) : value,
      series: [{ type: 'bar', data: values, label: { show: true, position: horizontal ? 'right' : 'top', formatter: formatter } }],
      animation: false
    };
  }

  function pie(pairs) {
    return {
      tooltip: { trigger: 'item' },
      legend: { type: 'scroll', orient: 'vertical', left: 0, top: 0 },
      series: [{ type: 'pie', radius: ['30%', '65%'], center: ['60%', '50%'],
                 data: pairs.map(function (p) { return { name: p[0], value: p[1] }; }),
                 label: { formatter: '{b}: {c} ({d}%)' } }],
      animation: false
    };
  }

  function table(id, rows) {
    var body = byId(id).querySelector('tbody');
    body.textContent = '';
    rows.forEach(function (cells) {
      var tr = document.createElement('tr');
      cells.forEach(function (cell, i) {
        var td = document.createElement('td');
        td.textContent = String(cell);
        if (typeof cell === 'number' || (i > 0 && /^[0-9.%]+$/.test(String(cell)))) td.className = 'n';
        tr.appendChild(td);
      });
      body.appendChild(tr);
    });
  }

  function render() {
    var figures = compute(current());
    ['records', 'installs', 'sessions', 'days', 'firstDay', 'lastDay'].forEach(function (key) {
      document.querySelector('[data-figure="' + key + '"]').textContent =
        figures[key] === '' ? '-' : String(figures[key]);
    });
    chart('chart-days', {
      grid: { left: 50, right: 24, top: 16, bottom: 40 }, tooltip: { trigger: 'axis' },
      xAxis: { type: 'category', data: figures.perDay.map(function (p) { return p[0]; }) },
      yAxis: { type: 'value', minInterval: 1 },
      series: [{ type: 'line', data: figures.perDay.map(function (p) { return p[1]; }), symbolSize: 6 }],
      animation: false
    });
    chart('chart-top', bars(figures.top.map(function (a) { return codeName(a.entry); }),
                           figures.top.map(function (a) { return a.records; }), true));
    table('top', figures.top.map(function (a) {
      return [a.code, a.entry[1], a.entry[2], a.records, figures.installs && a.adoptable ? a.installs : '-'];
    }));
    chart('chart-groups', pie(figures.groups));
    chart('chart-adoption', bars(figures.top.map(function (a) { return codeName(a.entry); }),
      figures.top.map(function (a) {
        return figures.installs && a.adoptable ? Math.round(1000 * a.installs / figures.installs) / 10 : '-';
      }), true, '{c}%'));
    chart('chart-modules', bars(figures.modules.map(function (p) { return p[0]; }),
                               figures.modules.map(function (p) { return p[1]; }), false));
    chart('chart-versions', bars(figures.versions.map(function (p) { return p[0]; }),
                                figures.versions.map(function (p) { return p[1]; }), false));
    chart('chart-triggers', pie(figures.triggers));
    table('unknown', figures.unknown.map(function (a) { return [a.code, a.records]; }));
    window.zemReport.figures = figures;
  }

  window.zemReport = {
    render: render,
    // True once every chart has finished drawing for the filter now set.
    drawn: function () { return Object.keys(drawn).length > 0 && Object.keys(drawn).every(function (k) { return drawn[k]; }); },
    charts: function () { return Object.keys(charts); }
  };

  fillSelect(byId('module'), data.modules);
  fillSelect(byId('version'), data.versions);
  var set = data.filter || {};
  byId('from').value = set.from || '';
  byId('to').value = set.to || '';
  if (data.days.length) {
    var sorted = data.days.slice().sort();
    ['from', 'to'].forEach(function (id) { byId(id).min = sorted[0]; byId(id).max = sorted[sorted.length - 1]; });
  }
  ['from', 'to', 'module', 'version'].forEach(function (id) { byId(id).addEventListener('change', render); });
  byId('reset').addEventListener('click', function () {
    ['from', 'to', 'module', 'version'].forEach(function (id) { byId(id).value = ''; });
    render();
  });
  byId('made').textContent = 'Made by ' + data.madeBy + ' from ' + data.source +
    (set.from || set.to || set.module || set.version ? '; zemctl kept only ' + JSON.stringify(set) : '') + '.';
  if (data.values) {
    byId('values-section').hidden = false;
    Object.keys(data.values).forEach(function (key) {
      var h = document.createElement('h3');
      h.textContent = key;
      var t = document.createElement('table');
      t.id = 'values-' + key;
      t.appendChild(document.createElement('tbody'));
      byId('values').appendChild(h);
      byId('values').appendChild(t);
      table(t.id, data.values[key].map(function (v) { return [v.value, v.records]; }));
    });
  }
  window.addEventListener('resize', function () { Object.keys(charts).forEach(function (k) { charts[k].resize(); }); });
  render();
})();
