// The report page: every figure is computed here from the rows zemctl wrote, so that the
// filters in the page give the same answers as zemctl's own filters. The order of actions
// in sessions and the hours of the day come as zemctl computed them for its own filter.
(function () {
  'use strict';
  var data = JSON.parse(document.getElementById('zem-data').textContent);
  var triggerOrder = ['menu', 'toolbar', 'shortcut', 'mouse', 'keyboard', 'program'];
  // Each of 3:1 or more against the cards' white, and never the only cue: bars carry their
  // values, and the stacked versions chart patterns too.
  var palette = ['#1f5fa8', '#c15a00', '#2a7d3a', '#8e3b9e', '#a3262a', '#0e7c86', '#6b5a00', '#5d4037'];
  var font = window.getComputedStyle(document.body).fontFamily;
  var charts = {};
  var drawn = {};
  var waiting = [];
  var shownGroups = 10;
  var dayText = {};
  data.days.forEach(function (d) { dayText[d[0]] = d[1]; });

  function byId(id) { return document.getElementById(id); }
  function label(text) { return text === '' ? '(none)' : text; }
  function codeName(entry) { return entry.length > 1 ? entry[0] + ' ' + entry[1] : String(entry[0]); }
  function dayNumber(text) { return Math.round(Date.parse(text + 'T00:00:00Z') / 86400000); }
  function textOfDay(day) { return dayText[day] || new Date(day * 86400000).toISOString().slice(0, 10); }
  function percent(share) { return Math.round(1000 * share) / 10; }

  // Version order: dotted parts compared as numbers where both are numbers (5.9 before 5.10).
  function versionCompare(a, b) {
    var left = String(a).split(/[-.+_ ]/), right = String(b).split(/[-.+_ ]/);
    for (var i = 0; i < left.length && i < right.length; ++i) {
      var l = /^[0-9]+$/.test(left[i]), r = /^[0-9]+$/.test(right[i]);
      if (l && r && Number(left[i]) !== Number(right[i])) return Number(left[i]) - Number(right[i]);
      if (l !== r) return l ? -1 : 1;
      if (!l && left[i] !== right[i]) return left[i] < right[i] ? -1 : 1;
    }
    return left.length - right.length || (a < b ? -1 : a > b ? 1 : 0);
  }

  // The first `count` pairs (name, value; sorted, most first) and the rest as "other".
  function topAndOther(pairs, count) {
    if (pairs.length <= count) return pairs;
    var rest = pairs.slice(count).reduce(function (sum, p) { return sum + p[1]; }, 0);
    return pairs.slice(0, count).concat([['other', rest]]);
  }

  // ISO week (yyyy-Www) of a day number, and that week's Monday.
  var weeks = {};
  function weekOf(day) {
    if (weeks[day]) return weeks[day];
    var weekday = ((day + 3) % 7 + 7) % 7; // 0 for Monday: 1970-01-01 was a Thursday
    var thursday = day - weekday + 3;
    var year = new Date(thursday * 86400000).getUTCFullYear();
    var week = Math.floor((thursday - Date.UTC(year, 0, 1) / 86400000) / 7) + 1;
    return (weeks[day] = { name: year + '-W' + (week < 10 ? '0' : '') + week, monday: day - weekday });
  }

  // A group's days: the bits of a text from its first day on, six days a character.
  var digits = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
  var digitValue = {};
  for (var d = 0; d < digits.length; ++d) digitValue[digits[d]] = d;
  function eachDay(first, bits, lo, hi, fn) {
    for (var i = 0; i < bits.length; ++i) {
      var value = digitValue[bits[i]];
      for (var b = 0; value && b < 6; ++b, value >>= 1) {
        var day = data.baseDay + first + i * 6 + b;
        if ((value & 1) && day >= lo && day <= hi) fn(day);
      }
    }
  }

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

  // Each count of a group: its first day (from data.baseDay) and its counts a day from then
  // on, a day without any left empty.
  function eachCount(first, counts, lo, hi, fn) {
    var parts = counts.split(','), start = data.baseDay + first;
    for (var i = 0; i < parts.length; ++i) {
      var day = start + i;
      if (parts[i] !== '' && day >= lo && day <= hi) fn(day, Number(parts[i]));
    }
  }

  // Every figure of the page for filter f. counts (module, version, code, first day, counts)
  // and triggerCounts (module, version, trigger, first day, counts) count records a day;
  // installs (module, version, install, first day, days), adoption (module, version,
  // install, code, first day, days), sessions (module, version, session, first day, days)
  // and sessionCounts (module, version, first day, days, sessions) are groups of days.
  function compute(f) {
    var lo = f.from ? dayNumber(f.from) : -Infinity, hi = f.to ? dayNumber(f.to) : Infinity;
    var keeps = function (module, version) {
      return !((f.module >= 0 && module !== f.module) || (f.version >= 0 && version !== f.version));
    };
    var out = { records: 0, installs: 0, sessions: 0, days: 0, firstDay: '', lastDay: '' };
    var perDay = {}, perCode = {}, perModule = {}, perVersion = {}, perTrigger = {}, rows, r;
    var add = function (table, key, n) { table[key] = (table[key] || 0) + n; };
    for (rows = data.counts, r = 0; r < rows.length; r += 5) {
      if (!keeps(rows[r], rows[r + 1])) continue;
      var module = rows[r], version = rows[r + 1], code = rows[r + 2];
      eachCount(rows[r + 3], rows[r + 4], lo, hi, function (day, n) {
        out.records += n;
        add(perDay, day, n);
        add(perCode, code, n);
        add(perModule, module, n);
        add(perVersion, version, n);
      });
    }
    for (rows = data.triggerCounts, r = 0; r < rows.length; r += 5) {
      if (!keeps(rows[r], rows[r + 1])) continue;
      var trigger = data.triggers[rows[r + 2]];
      eachCount(rows[r + 3], rows[r + 4], lo, hi, function (day, n) { add(perTrigger, trigger, n); });
    }
    // Installs: which were active each day and week, first weeks, versions by week.
    var installs = {}, activeDay = {}, activeWeek = {}, firstWeek = {}, versionWeek = {}, mondays = {};
    var mark = function (table, key, install) { (table[key] = table[key] || {})[install] = true; };
    for (rows = data.installs, r = 0; r < rows.length; r += 5) {
      if (!keeps(rows[r], rows[r + 1])) continue;
      var install = rows[r + 2];
      version = rows[r + 1];
      eachDay(rows[r + 3], rows[r + 4], lo, hi, function (day) {
        var week = weekOf(day);
        installs[install] = true;
        mark(activeDay, day, install);
        mark(activeWeek, week.name, install);
        mark(versionWeek, week.name + '\n' + version, install);
        mondays[week.name] = week.monday;
        if (!firstWeek[install] || mondays[firstWeek[install]] > week.monday) firstWeek[install] = week.name;
      });
    }
    var sessions = {}, moreSessions = 0;
    for (rows = data.sessions, r = 0; r < rows.length; r += 5) {
      if (!keeps(rows[r], rows[r + 1]) || sessions[rows[r + 2]]) continue;
      eachDay(rows[r + 3], rows[r + 4], lo, hi, function () { sessions[rows[r + 2]] = true; });
    }
    for (rows = data.sessionCounts, r = 0; r < rows.length; r += 5) {
      if (!keeps(rows[r], rows[r + 1])) continue;
      var active = false;
      eachDay(rows[r + 2], rows[r + 3], lo, hi, function () { active = true; });
      if (active) moreSessions += rows[r + 4];
    }
    var codeInstalls = {};
    for (rows = data.adoption, r = 0; r < rows.length; r += 6) {
      if (!keeps(rows[r], rows[r + 1])) continue;
      var used = false;
      eachDay(rows[r + 4], rows[r + 5], lo, hi, function () { used = true; });
      if (used) mark(codeInstalls, rows[r + 3], rows[r + 2]);
    }
    var size = function (set) { return set ? Object.keys(set).length : 0; };
    out.installs = size(installs);
    out.sessions = size(sessions) + moreSessions;
    var dayList = Object.keys(perDay).map(Number).sort(function (a, b) { return a - b; });
    out.days = dayList.length;
    out.firstDay = dayList.length ? textOfDay(dayList[0]) : '';
    out.lastDay = dayList.length ? textOfDay(dayList[dayList.length - 1]) : '';
    // Every day from the first to the last, the days without records at 0.
    out.perDay = [];
    out.activePerDay = [];
    for (var day = dayList[0]; dayList.length && day <= dayList[dayList.length - 1]; ++day) {
      out.perDay.push([textOfDay(day), perDay[day] || 0]);
      out.activePerDay.push([textOfDay(day), size(activeDay[day])]);
    }
    var weekNames = Object.keys(mondays).sort();
    out.activePerWeek = weekNames.map(function (w) { return [w, size(activeWeek[w])]; });
    // Retention: cohorts by first week; of each, the share active in each later week.
    var cohorts = {};
    Object.keys(firstWeek).forEach(function (i) { cohorts[firstWeek[i]] = (cohorts[firstWeek[i]] || []).concat([i]); });
    out.retention = Object.keys(cohorts).sort().map(function (cohort) {
      var members = cohorts[cohort];
      return { cohort: cohort, installs: members.length, weeks: weekNames.filter(function (w) { return w >= cohort; })
        .map(function (w) {
          var active = members.filter(function (i) { return activeWeek[w] && activeWeek[w][i]; }).length;
          return { week: w, later: (mondays[w] - mondays[cohort]) / 7, share: active / members.length };
        }) };
    });
    var versionNames = data.versions.map(function (v, i) { return i; })
      .sort(function (a, b) { return versionCompare(data.versions[a], data.versions[b]); });
    out.versionWeeks = { weeks: weekNames, series: versionNames.map(function (v) {
      return { name: label(data.versions[v]), shares: weekNames.map(function (w) {
        var active = size(activeWeek[w]);
        return active ? percent(size(versionWeek[w + '\n' + v]) / active) : 0;
      }) };
    }).filter(function (s) { return s.shares.some(function (x) { return x > 0; }); }) };

    var known = [], unknown = [], groups = {};
    Object.keys(perCode).forEach(function (c) {
      var entry = data.codes[c];
      var item = { code: entry[0], entry: entry, records: perCode[c], installs: size(codeInstalls[c]),
                   adoptable: data.adoptionCodes.indexOf(Number(c)) >= 0 };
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
    out.groups = topAndOther(pairs(groups), shownGroups);
    out.modules = pairs(perModule, data.modules);
    out.versions = Object.keys(perVersion).sort(function (a, b) { return versionCompare(data.versions[a], data.versions[b]); })
      .map(function (v) { return [label(data.versions[v]), perVersion[v]]; });
    out.triggers = triggerOrder.filter(function (t) { return perTrigger[t]; })
      .map(function (t) { return [t, perTrigger[t]]; });
    return out;
  }

  function settle() {
    if (!allDrawn()) return;
    waiting.splice(0).forEach(function (resolve) { resolve(true); });
  }
  function allDrawn() {
    return Object.keys(drawn).length > 0 && Object.keys(drawn).every(function (k) { return drawn[k]; });
  }

  // Each chart section: a title bar with a button that shows the chart's data as a table in
  // its place, the chart (an image with a text label), and the table.
  function section(id) {
    var holder = document.querySelector('[data-chart="' + id + '"]');
    if (holder.querySelector('.chart')) return holder;
    var title = holder.querySelector('h2');
    var bar = document.createElement('div');
    bar.className = 'bar';
    holder.insertBefore(bar, title);
    bar.appendChild(title);
    var button = document.createElement('button');
    button.type = 'button';
    button.className = 'as-table';
    button.lang = 'en';
    button.textContent = 'Show table';
    button.setAttribute('aria-pressed', 'false');
    button.setAttribute('aria-controls', id + '-table');
    bar.appendChild(button);
    var element = document.createElement('div');
    element.className = 'chart';
    element.id = id;
    element.setAttribute('role', 'img');
    holder.appendChild(element);
    var wrap = document.createElement('div');
    wrap.className = 'scroll';
    wrap.id = id + '-table';
    wrap.tabIndex = 0;
    wrap.setAttribute('role', 'region');
    wrap.setAttribute('aria-label', title.textContent + ', as a table');
    wrap.hidden = true;
    wrap.appendChild(document.createElement('table'));
    holder.appendChild(wrap);
    button.addEventListener('click', function () {
      var asTable = wrap.hidden;
      wrap.hidden = !asTable;
      element.hidden = asTable;
      button.setAttribute('aria-pressed', String(asTable));
      button.textContent = asTable ? 'Show chart' : 'Show table';
      if (!asTable) charts[id].resize();
    });
    return holder;
  }

  function fillTable(table, columns, rows, caption) {
    table.textContent = '';
    if (caption) {
      var c = document.createElement('caption');
      c.textContent = caption;
      table.appendChild(c);
    }
    var head = table.createTHead().insertRow();
    columns.forEach(function (name, i) {
      var th = document.createElement('th');
      th.textContent = name;
      th.lang = 'en';
      if (i > 0) th.className = 'n';
      head.appendChild(th);
    });
    var body = table.createTBody();
    rows.forEach(function (cells) {
      var tr = body.insertRow();
      cells.forEach(function (cell, i) {
        var td = tr.insertCell();
        td.textContent = String(cell);
        if (i > 0) td.className = 'n';
      });
    });
  }

  // Draws chart `id` and its table: `columns` name the table's, `rows` its cells, `summary`
  // is the chart's text label.
  function chart(id, option, columns, rows, summary) {
    var holder = section(id);
    var element = byId(id);
    var instance = charts[id] || (charts[id] = echarts.init(element, null, { renderer: 'canvas' }));
    drawn[id] = false;
    instance.off('finished');
    instance.on('finished', function () { drawn[id] = true; element.dataset.drawn = 'true'; settle(); });
    element.dataset.drawn = 'false';
    option.color = palette;
    option.textStyle = { fontFamily: font };
    option.animation = false;
    instance.setOption(option, true);
    var title = holder.querySelector('h2').textContent;
    element.setAttribute('aria-label', title + ': ' + (summary || (rows.length ? rows.slice(0, 12).map(function (row) {
      return row.join(' ');
    }).join('; ') + (rows.length > 12 ? '; …' : '') : 'nothing to show')));
    fillTable(holder.querySelector('#' + id + '-table table'), columns, rows);
  }

  function bars(names, values, horizontal, formatter) {
    var category = { type: 'category', data: names,
      axisLabel: { interval: 0, width: horizontal ? 130 : 90, overflow: 'break' } };
    var value = { type: 'value', max: formatter ? 100 : null, minInterval: formatter ? null : 1 };
    return {
      grid: { left: 8, right: horizontal ? 56 : 16, top: 24, bottom: 8, containLabel: true },
      tooltip: { trigger: 'axis' },
      xAxis: horizontal ? value : category,
      yAxis: horizontal ? Object.assign(category, { inverse: true }) : value,
      series: [{ type: 'bar', data: values, label: { show: true, position: horizontal ? 'right' : 'top', formatter: formatter } }]
    };
  }

  function pairChart(id, pairs, horizontal, columns) {
    chart(id, bars(pairs.map(function (p) { return p[0]; }), pairs.map(function (p) { return p[1]; }), horizontal),
      columns, pairs);
  }

  function line(id, pairs, columns) {
    chart(id, {
      grid: { left: 8, right: 24, top: 16, bottom: 8, containLabel: true }, tooltip: { trigger: 'axis' },
      xAxis: { type: 'category', data: pairs.map(function (p) { return p[0]; }) },
      yAxis: { type: 'value', minInterval: 1 },
      series: [{ type: 'line', data: pairs.map(function (p) { return p[1]; }), symbolSize: 6 }]
    }, columns, pairs);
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
    var noInstalls = figures.installs === 0 && figures.records > 0; // the records name none
    ['records', 'installs', 'sessions', 'days', 'firstDay', 'lastDay'].forEach(function (key) {
      var value = figures[key] === '' ? '-' : String(figures[key]);
      if (key === 'installs' && noInstalls) value = 'not known';
      document.querySelector('[data-figure="' + key + '"]').textContent = value;
    });
    line('chart-days', figures.perDay, ['day', 'records']);
    line('chart-active', figures.activePerDay, ['day', 'active installs']);
    pairChart('chart-top', figures.top.map(function (a) { return [codeName(a.entry), a.records]; }), true,
      ['action', 'records']);
    table('top', figures.top.map(function (a) {
      // An action none of whose records names an install has its installs not known.
      return [a.code, a.entry[1], a.entry[2], a.records,
        noInstalls || (a.adoptable && !a.installs) ? 'not known' : a.adoptable ? a.installs : '-'];
    }));
    pairChart('chart-groups', figures.groups, true, ['group', 'records']);
    var adoption = figures.top.map(function (a) {
      return [codeName(a.entry), figures.installs && a.adoptable && a.installs ? percent(a.installs / figures.installs) : '-'];
    });
    chart('chart-adoption', bars(adoption.map(function (p) { return p[0]; }), adoption.map(function (p) { return p[1]; }),
      true, '{c}%'), ['action', '% of installs'], adoption,
      noInstalls ? 'installs not known: the records name none, so no share is made' : null);
    pairChart('chart-modules', figures.modules, false, ['module', 'records']);
    pairChart('chart-versions', figures.versions, false, ['version', 'records']);
    pairChart('chart-triggers', figures.triggers, true, ['trigger', 'records']);
    pairChart('chart-weeks', figures.activePerWeek, false, ['ISO week', 'active installs']);
    var vw = figures.versionWeeks;
    chart('chart-versions-weekly', {
      aria: { enabled: true, label: { enabled: false }, decal: { show: true } },
      legend: { top: 0, type: 'scroll' }, tooltip: { trigger: 'axis' },
      grid: { left: 8, right: 16, top: 32, bottom: 8, containLabel: true },
      xAxis: { type: 'category', data: vw.weeks }, yAxis: { type: 'value', max: 100 },
      series: vw.series.map(function (s) {
        return { type: 'bar', name: s.name, stack: 'share', data: s.shares,
                 label: { show: true, formatter: function (p) { return p.value >= 8 ? p.seriesName : ''; } } };
      })
    }, ['ISO week'].concat(vw.series.map(function (s) { return s.name + ' %'; })),
    vw.weeks.map(function (w, i) { return [w].concat(vw.series.map(function (s) { return s.shares[i]; })); }));
    var longest = figures.retention.reduce(function (m, c) { return Math.max(m, c.weeks.length); }, 0);
    var headers = ['first week', 'installs'];
    for (var k = 0; k < longest; ++k) headers.push(k === 0 ? 'that week' : '+' + k);
    fillTable(byId('retention'), headers, figures.retention.map(function (c) {
      var cells = [c.cohort, c.installs];
      c.weeks.forEach(function (w) { cells[2 + w.later] = percent(w.share) + '%'; });
      for (var i = 2; i < headers.length; ++i) if (cells[i] === undefined) cells[i] = '';
      return cells;
    }));
    table('unknown', figures.unknown.map(function (a) { return [a.code, a.records]; }));
    window.zemReport.figures = figures;
    writeAddress();
  }

  // What zemctl computed for its filter: the hours, the funnel, the next actions.
  function renderSessions() {
    var views = data.views || {};
    var weekdays = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];
    var cells = (views.hourWeekday || []).map(function (c) { return [c.hour, c.weekday - 1, c.records || '-']; });
    var most = (views.hourWeekday || []).reduce(function (m, c) { return Math.max(m, c.records); }, 1);
    var hours = [];
    for (var h = 0; h < 24; ++h) hours.push(String(h));
    var zone = views.timeZone || 'UTC';
    chart('chart-hours', {
      tooltip: { position: 'top' },
      grid: { left: 8, right: 8, top: 8, bottom: 40, containLabel: true },
      xAxis: { type: 'category', data: hours, name: 'hour (' + zone + ')', nameLocation: 'middle', nameGap: 24 },
      yAxis: { type: 'category', data: weekdays, inverse: true },
      visualMap: { min: 0, max: most, show: false, inRange: { color: ['#6b8fc7', '#08306b'] } },
      series: [{ type: 'heatmap', data: cells, label: { show: true, color: '#fff', fontSize: 9 } }]
    }, ['weekday', 'hour', 'records'], (views.hourWeekday || []).filter(function (c) { return c.records; })
      .map(function (c) { return [weekdays[c.weekday - 1], c.hour, c.records]; }),
    'records by weekday and hour in ' + zone + ', busiest ' + most);
    renderFunnel();
    table('next', (views.nextActions || []).map(function (n) {
      return [n.code + ' ' + (n.name || ''), n.next + ' ' + (n.nextName || ''), n.count];
    }));
  }

  // The funnel of any steps, from each session's order of actions (data.sessionOrders: per
  // order its runs of one code, as code indexes and lengths, and how many sessions have it),
  // counted as zemctl counts one: in time order, a record of the next step's code takes the
  // session one step on. Without the orders (they did not fit the page), only the funnel
  // zemctl drew for the page is shown, and the command that draws another.
  var codeIndex = {};
  data.codes.forEach(function (entry, i) { codeIndex[entry[0]] = i; });
  var givenFunnel = ((data.views || {}).funnel || []).map(function (s) { return s.code; }).join(',');
  var orders = null;
  function sessionOrders() {
    if (orders || !data.sessionOrders) return orders;
    orders = [];
    for (var i = 0; i < data.sessionOrders.length; i += 2) {
      var text = data.sessionOrders[i], runs = [], number = 0, length = false;
      for (var c = 0; c < text.length; ++c) {
        if (text[c] === '.') { length = true; continue; }
        var value = digitValue[text[c]];
        number = number * 32 + (value & 31);
        if (value >= 32) continue;
        if (length) runs[runs.length - 1] = number;
        else runs.push(number, 1);
        number = 0;
        length = false;
      }
      orders.push({ runs: runs, sessions: data.sessionOrders[i + 1] });
    }
    return orders;
  }
  function funnelOf(codes) {
    var steps = codes.map(function (code) { return code in codeIndex ? codeIndex[code] : -1; });
    var reached = steps.map(function () { return 0; }).concat([0]);
    sessionOrders().forEach(function (order) {
      var step = 0, runs = order.runs;
      for (var r = 0; r < runs.length && step < steps.length; r += 2)
        for (var n = runs[r + 1]; n > 0 && step < steps.length && steps[step] === runs[r]; --n) ++step;
      reached[step] += order.sessions;
    });
    var sessions = [], atLeast = 0;
    for (var i = steps.length; i >= 1; --i) sessions[i - 1] = (atLeast += reached[i]);
    return codes.map(function (code, i) {
      var entry = data.codes[steps[i]];
      return { step: i + 1, code: code, name: entry && entry.length > 1 ? entry[1] : null, sessions: sessions[i],
               share: sessions[0] > 0 ? sessions[i] / sessions[0] : null };
    });
  }
  // The codes typed, or null with what is wrong with them.
  function funnelCodes() {
    var parts = byId('funnel').value.split(/[\s,]+/).filter(function (p) { return p !== ''; });
    var bad = parts.filter(function (p) { return !/^[0-9]{1,9}$/.test(p); });
    return bad.length ? { bad: bad[0] } : { codes: parts.map(Number) };
  }
  // The command that draws the funnel of `codes` for zemctl's filter of this page.
  function funnelCommand(codes) {
    var quote = function (text) { return /^[A-Za-z0-9._:\/-]+$/.test(text) ? text : "'" + text.replace(/'/g, "'\\''") + "'"; };
    var command = ['zemctl', 'report', 'html', '--funnel', codes.join(',')];
    var set = data.filter || {};
    [['from', set.from], ['to', set.to], ['module', set.module], ['ver', set.ver]].forEach(function (f) {
      if (f[1]) command.push('--' + f[0], quote(f[1]));
    });
    return command.concat(['--out', 'report.html']).join(' ');
  }
  function renderFunnel() {
    var asked = funnelCodes(), note = byId('funnel-note'), funnel = [], command = null;
    byId('funnel').setAttribute('aria-invalid', String(!!asked.bad));
    note.textContent = '';
    if (asked.bad !== undefined) {
      note.textContent = 'Steps are action codes separated by commas, not "' + asked.bad + '".';
      return;
    }
    if (asked.codes.join(',') === givenFunnel) {
      funnel = (data.views || {}).funnel || [];
    } else if (sessionOrders()) {
      funnel = funnelOf(asked.codes);
    } else {
      command = funnelCommand(asked.codes);
      note.appendChild(document.createTextNode('This page has no room for the order of each session\'s actions ' +
        '(a page holds at most 8 MB), so it draws only the funnel zemctl drew for it' +
        (givenFunnel ? ' (' + givenFunnel + ')' : '') + '. This command draws the funnel of these steps: '));
      var code = document.createElement('code');
      code.id = 'funnel-command';
      code.textContent = command;
      note.appendChild(code);
    }
    var empty = command ? 'not in this page: ' + command : 'no steps: type codes or add a step';
    chart('chart-funnel', Object.assign(bars(funnel.map(function (s) { return s.step + '. ' + s.code + ' ' + (s.name || ''); }),
      funnel.map(function (s) { return s.sessions; }), true), funnel.length ? {} : {
      graphic: { type: 'text', left: 'center', top: 'middle', style: { text: command ? 'not in this page: see the command above' : empty, fill: '#5a6773', width: 300, overflow: 'break' } }
    }), ['step', 'sessions', '% of the first step'], funnel.map(function (s) {
      return [s.step + '. ' + s.code + ' ' + (s.name || ''), s.sessions, s.share === null ? '-' : percent(s.share)];
    }), funnel.length ? null : empty);
    window.zemReport.funnel = funnel;
  }

  // The filters in the address (#from=…&to=…&module=…&version=…), so that a view can be shared.
  var selects = { module: data.modules, version: data.versions };
  function writeAddress() {
    var f = current(), parts = [];
    if (f.from) parts.push('from=' + f.from);
    if (f.to) parts.push('to=' + f.to);
    if (f.module >= 0) parts.push('module=' + encodeURIComponent(data.modules[f.module]));
    if (f.version >= 0) parts.push('version=' + encodeURIComponent(data.versions[f.version]));
    var steps = funnelCodes();
    if (steps.codes && steps.codes.join(',') !== givenFunnel) parts.push('funnel=' + steps.codes.join(','));
    var hash = parts.length ? '#' + parts.join('&') : '';
    if (window.location.hash === hash || (!hash && !window.location.hash)) return;
    try {
      window.history.replaceState(null, '', hash || window.location.pathname);
    } catch (e) {
      window.location.hash = hash;
    }
  }
  function readAddress() {
    var hash = window.location.hash.replace(/^#/, '');
    if (!hash) return false;
    ['from', 'to', 'module', 'version'].forEach(function (id) { byId(id).value = ''; });
    byId('funnel').value = givenFunnel;
    hash.split('&').forEach(function (part) {
      var at = part.indexOf('='), key = part.slice(0, at), value = '';
      try { value = decodeURIComponent(part.slice(at + 1)); } catch (e) { return; }
      if ((key === 'from' || key === 'to') && /^[0-9]{4}-[0-9]{2}-[0-9]{2}$/.test(value)) byId(key).value = value;
      if (key === 'funnel' && /^[0-9,]*$/.test(value)) byId('funnel').value = value;
      if (selects[key]) {
        var index = selects[key].indexOf(value);
        if (index >= 0) byId(key).value = String(index);
      }
    });
    return true;
  }

  window.zemReport = {
    render: render,
    // True once every chart has finished drawing for the filter now set; whenDrawn: a
    // promise of that.
    drawn: allDrawn,
    whenDrawn: function () { return new Promise(function (resolve) { waiting.push(resolve); settle(); }); },
    charts: function () { return Object.keys(charts); },
    palette: palette,
    versionCompare: versionCompare,
    topAndOther: topAndOther
  };

  data.codes.map(function (entry) { return entry; }).sort(function (a, b) { return a[0] - b[0]; }).forEach(function (entry) {
    var option = document.createElement('option');
    option.value = String(entry[0]);
    option.textContent = codeName(entry);
    byId('funnel-code').appendChild(option);
  });
  byId('funnel').value = givenFunnel;
  fillSelect(byId('module'), data.modules);
  fillSelect(byId('version'), data.versions);
  var set = data.filter || {};
  if (!readAddress()) {
    byId('from').value = set.from || '';
    byId('to').value = set.to || '';
  }
  if (data.days.length) {
    ['from', 'to'].forEach(function (id) { byId(id).min = data.days[0][1]; byId(id).max = data.days[data.days.length - 1][1]; });
  }
  ['from', 'to', 'module', 'version'].forEach(function (id) { byId(id).addEventListener('change', render); });
  byId('reset').addEventListener('click', function () {
    ['from', 'to', 'module', 'version'].forEach(function (id) { byId(id).value = ''; });
    render();
  });
  var funnelChanged = function () { renderFunnel(); writeAddress(); };
  byId('funnel').addEventListener('change', funnelChanged);
  // A step is added by the button, not as the list changes: arrow keys move through the list.
  byId('funnel-add').addEventListener('click', function () {
    var add = byId('funnel-code').value, text = byId('funnel').value.trim();
    if (add === '') return;
    byId('funnel').value = text === '' ? add : text.replace(/[\s,]*$/, '') + ',' + add;
    funnelChanged();
  });
  byId('funnel-clear').addEventListener('click', function () { byId('funnel').value = ''; funnelChanged(); });
  window.addEventListener('hashchange', function () { if (readAddress()) { renderFunnel(); render(); } });
  byId('made').textContent = 'Made by ' + data.madeBy + ' from ' + data.source +
    (set.from || set.to || set.module || set.ver ? '; zemctl kept only ' + JSON.stringify(set) : '') +
    '. Weekdays and hours, funnels and next actions are as zemctl computed them for its own filter; ' +
    'the page\'s filters do not narrow them.';
  if (data.values) {
    byId('values-section').hidden = false;
    Object.keys(data.values).forEach(function (key) {
      var h = document.createElement('h3');
      h.textContent = key;
      var t = document.createElement('table');
      t.id = 'values-' + key;
      t.appendChild(document.createElement('tbody'));
      var wrap = document.createElement('div');
      wrap.className = 'scroll';
      wrap.tabIndex = 0;
      wrap.setAttribute('role', 'region');
      wrap.setAttribute('aria-label', 'values of ' + key);
      wrap.appendChild(t);
      byId('values').appendChild(h);
      byId('values').appendChild(wrap);
      table(t.id, data.values[key].map(function (v) { return [v.value, v.records]; }));
    });
  }
  window.addEventListener('resize', function () { Object.keys(charts).forEach(function (k) { charts[k].resize(); }); });
  renderSessions();
  render();
})();
