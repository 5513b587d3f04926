// hidcard panel: one section per card, kept up to date from the server's
// event stream.  Frames only record what changed; the page redraws at most
// once per animation frame, whatever the rate of frames.
'use strict';

const PLOT_SECONDS = 60;
let limits = null;        // the server's command table: op -> {count, min, max}
const model = new Map();  // card -> the last state the server sent
const views = new Map();  // card -> the card's elements and what they show
const dirty = new Set();  // cards to redraw at the next animation frame
let drawScheduled = false;
let events = null;

const $ = (tag, props = {}, ...children) => {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k in e) e[k] = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
};

function setServer(text, bad) {
  const s = document.getElementById('server');
  s.textContent = text;
  s.classList.toggle('bad', !!bad);
}

async function command(card, op, index, value) {
  const body = {card, op};
  if (index !== undefined) body.index = index;
  if (value !== undefined) body.value = value;
  let error = '';
  try {
    const r = await fetch('/api/command', {
      method: 'POST', headers: {'Content-Type': 'application/json'},
      body: JSON.stringify(body), credentials: 'same-origin',
    });
    if (!r.ok) error = (await r.json().catch(() => ({}))).error || `refused (${r.status})`;
  } catch (e) {
    error = 'the panel server does not answer';
  }
  const v = views.get(card);
  if (v) v.commandError = error;
  // Show the card's state again: a refused change leaves it as it was.
  markDirty(card);
}

function inRange(op, text) {
  const l = limits[op];
  if (!/^\d+$/.test(text)) return null;
  const n = Number(text);
  return n >= l.min && n <= l.max ? n : null;
}

// A number field that sends op when it holds a valid value.
function numberField(card, op, index) {
  const l = limits[op];
  const input = $('input', {type: 'number', min: l.min, max: l.max, step: 1, required: true,
    title: `${l.min}..${l.max}`});
  input.addEventListener('change', () => {
    const n = inRange(op, input.value.trim());
    // A refused entry stays in the field, marked, until it is corrected.
    input.setCustomValidity(n === null ? `${l.min}..${l.max}` : '');
    if (n === null) { input.reportValidity(); return; }
    command(card, op, index, n);
  });
  return input;
}

function modeSelect(card, op, index) {
  const l = limits[op];
  const s = $('select', {title: `mode of ${op === 'pwm_mode' ? 'PWM' : 'digital'} output ${index}`});
  for (let m = l.min; m <= l.max; m++) s.append($('option', {value: m, text: m}));
  s.addEventListener('change', () => command(card, op, index, Number(s.value)));
  return s;
}

function buildCard(card) {
  const id = (name) => `c${card}-${name}`;
  const v = {card, shown: {}, commandError: '', samples: [], plotDrawnAt: 0};
  v.status = $('span', {class: 'status', id: id('status')});
  v.error = $('p', {class: 'error', id: id('error')});
  v.leds = [];
  const leds = $('div', {class: 'row'});
  for (let i = 0; i < 5; i++) {
    const led = $('span', {class: 'led', id: id(`din${i}`), text: i + 1, title: `digital input ${i}`});
    v.leds.push(led);
    leds.append(led);
  }
  v.bars = [];
  v.analog = [];
  const analog = $('div');
  for (let i = 0; i < 2; i++) {
    const fill = $('div', {class: 'fill'});
    const out = $('output', {id: id(`ain${i}`)});
    analog.append($('div', {class: `analog a${i}`}, $('span', {text: `A${i + 1}`}),
      $('div', {class: 'bar'}, fill), out));
    v.bars.push(fill);
    v.analog.push(out);
  }
  v.plot = $('canvas', {class: 'plot', id: id('plot')});
  analog.append(v.plot);
  v.counters = [];
  const counters = $('div', {class: 'counters'});
  for (let i = 0; i < 5; i++) {
    const out = $('output', {id: id(`cnt${i}`), text: '0'});
    const reset = $('button', {id: id(`reset${i}`), text: 'Reset', title: `set counter ${i} to 0`});
    reset.addEventListener('click', () => command(card, 'reset_counter', i));
    counters.append($('div', {class: 'counter'}, $('span', {class: 'hint', text: `C${i + 1}`}), out, reset));
    v.counters.push(out);
  }
  v.toggles = [];
  const toggles = $('div', {class: 'row'});
  for (let i = 0; i < 8; i++) {
    const box = $('input', {type: 'checkbox', id: id(`dout${i}`), title: `digital output ${i}`});
    box.addEventListener('click', () => command(card, 'digital_out', i, box.checked ? 1 : 0));
    toggles.append($('label', {class: 'toggle'}, box, $('span', {text: i + 1})));
    v.toggles.push(box);
  }
  v.sliders = [];
  v.pwmValues = [];
  const pwm = $('div');
  for (let i = 0; i < 2; i++) {
    const l = limits.pwm_out;
    const slider = $('input', {type: 'range', min: l.min, max: l.max, step: 1, id: id(`pwm${i}`),
      title: `PWM output ${i}`});
    const out = $('output', {id: id(`pwmv${i}`)});
    let lastSent = 0;
    slider.addEventListener('pointerdown', () => { slider.dragging = true; });
    const release = () => { slider.dragging = false; };
    slider.addEventListener('pointerup', release);
    slider.addEventListener('pointercancel', release);
    slider.addEventListener('input', () => {
      const now = performance.now();
      if (now - lastSent > 100) { lastSent = now; command(card, 'pwm_out', i, Number(slider.value)); }
    });
    slider.addEventListener('change', () => {
      release();
      command(card, 'pwm_out', i, Number(slider.value));
    });
    pwm.append($('div', {class: 'pwm'}, $('span', {text: `P${i + 1}`}), slider, out));
    v.sliders.push(slider);
    v.pwmValues.push(out);
  }
  // One field per index of op, in a row: the row and the fields.
  const fields = (op, prefix, make) => {
    const list = [];
    const row = $('div', {class: 'row'});
    for (let i = 0; i < limits[op].count; i++) {
      const f = make(card, op, i);
      f.id = id(`${prefix}${i}`);
      row.append(f);
      list.push(f);
    }
    return [row, list];
  };
  const [dmodes, dmodeList] = fields('digital_mode', 'dmode', modeSelect);
  const [pmodes, pmodeList] = fields('pwm_mode', 'pmode', modeSelect);
  const [debounce, debounceList] = fields('debounce', 'deb', numberField);
  v.dmodes = dmodeList;
  v.pmodes = pmodeList;
  v.debounce = debounceList;
  v.minInterval = numberField(card, 'min_interval');
  v.minInterval.id = id('min');
  v.maxInterval = numberField(card, 'max_interval');
  v.maxInterval.id = id('max');
  const resetCard = $('button', {id: id('resetcard'), text: 'Reset card',
    title: 'outputs off, modes 0, intervals 10 and 100, counters 0'});
  resetCard.addEventListener('click', () => command(card, 'reset_card'));
  const l = limits.min_interval;
  const settings = $('details', {},
    $('summary', {text: 'Modes, report intervals, debounce times'}),
    $('div', {class: 'settings'},
      $('span', {text: 'Digital modes'}), dmodes,
      $('span', {text: 'PWM modes'}), pmodes,
      $('span', {text: 'Min. interval'}), $('span', {class: 'row'}, v.minInterval,
        $('span', {class: 'hint', text: `× 100 µs (${l.min}..${l.max})`})),
      $('span', {text: 'Max. interval'}), $('span', {class: 'row'}, v.maxInterval,
        $('span', {class: 'hint', text: '× 100 µs'})),
      $('span', {text: 'Debounce'}), debounce,
      $('span'), $('span', {}, resetCard)));
  v.root = $('section', {class: 'card', id: `card-${card}`},
    $('header', {}, $('h2', {text: `Card ${card}`}), v.status),
    v.error,
    $('h3', {text: 'Digital inputs'}), leds,
    $('h3', {text: 'Analog inputs'}), analog,
    $('h3', {text: 'Counters'}), counters,
    $('div', {class: 'controls'},
      $('h3', {text: 'Digital outputs'}), toggles,
      $('h3', {text: 'PWM outputs'}), pwm,
      settings));
  // Cards in number order.
  const main = document.getElementById('cards');
  const after = [...main.children].find((e) => Number(e.id.slice(5)) > card);
  main.insertBefore(v.root, after || null);
  views.set(card, v);
  return v;
}

// Sets what a view shows only where it differs, so a redraw touches little.
function show(v, key, value, apply) {
  if (v.shown[key] === value) return;
  v.shown[key] = value;
  apply(value);
}

function idle(input) {
  return document.activeElement !== input && !input.dragging;
}

function render(card) {
  const m = model.get(card);
  let v = views.get(card);
  if (!v) {
    if (!m.present) return;
    v = buildCard(card);
  }
  v.root.classList.toggle('gone', !m.connected);
  const when = m.lastAge < 0 ? 'no report yet'
    : `last report ${new Date(m.receivedWall - m.lastAge).toLocaleTimeString([], {hour12: false})}.` +
      String((m.receivedWall - m.lastAge) % 1000).padStart(3, '0');
  const state = m.connected ? 'connected' : m.present ? 'present, not connected' : 'gone';
  show(v, 'status', `${state} · ${when} · ${Math.round(m.rate)} reports/s`,
    (t) => { v.status.textContent = t; });
  show(v, 'error', v.commandError || m.error, (t) => { v.error.textContent = t; });
  for (let i = 0; i < 5; i++)
    show(v, `din${i}`, (m.din >> i) & 1, (on) => v.leds[i].classList.toggle('on', !!on));
  for (let i = 0; i < 2; i++)
    show(v, `ain${i}`, m.ain[i], (a) => {
      v.analog[i].textContent = a;
      v.bars[i].style.width = `${(a / 1023) * 100}%`;
    });
  for (let i = 0; i < 5; i++)
    show(v, `cnt${i}`, m.counter[i], (c) => { v.counters[i].textContent = c; });
  // Controls show the card's state, except one the user is changing.
  for (let i = 0; i < 8; i++) {
    const on = !!((m.dout >> i) & 1);
    if (v.toggles[i].checked !== on) v.toggles[i].checked = on;
  }
  for (let i = 0; i < 2; i++) {
    show(v, `pwmv${i}`, m.pwm[i], (p) => { v.pwmValues[i].textContent = p; });
    if (idle(v.sliders[i]) && Number(v.sliders[i].value) !== m.pwm[i]) v.sliders[i].value = m.pwm[i];
  }
  const field = (input, value) => {
    if (idle(input) && !input.validity.customError && input.value !== String(value))
      input.value = value;
  };
  for (let i = 0; i < 8; i++) field(v.dmodes[i], m.dmode[i]);
  for (let i = 0; i < 2; i++) field(v.pmodes[i], m.pmode[i]);
  field(v.minInterval, m.minInterval);
  field(v.maxInterval, m.maxInterval);
  for (let i = 0; i < 5; i++) field(v.debounce[i], m.debounce[i]);
}

function drawPlot(v, now) {
  const c = v.plot;
  const ratio = window.devicePixelRatio || 1;
  const w = Math.round(c.clientWidth * ratio), h = Math.round(c.clientHeight * ratio);
  if (!w || !h) return;
  if (c.width !== w || c.height !== h) { c.width = w; c.height = h; }
  const g = c.getContext('2d');
  g.clearRect(0, 0, w, h);
  g.strokeStyle = '#e5e7eb';
  g.lineWidth = 1;
  for (let s = 10; s < PLOT_SECONDS; s += 10) {
    const x = w - (s / PLOT_SECONDS) * w;
    g.beginPath(); g.moveTo(x, 0); g.lineTo(x, h); g.stroke();
  }
  const colors = ['#2563eb', '#d97706'];
  for (let i = 0; i < 2; i++) {
    g.strokeStyle = colors[i];
    g.lineWidth = 1.5 * ratio;
    g.beginPath();
    let prevY = null;
    for (const s of v.samples) {
      const x = w - ((now - s.t) / (PLOT_SECONDS * 1000)) * w;
      const y = h - 2 - (s.a[i] / 1023) * (h - 4);
      if (prevY === null) g.moveTo(x, y);
      else { g.lineTo(x, prevY); g.lineTo(x, y); }
      prevY = y;
    }
    if (prevY !== null) g.lineTo(w, prevY);
    g.stroke();
  }
  v.plotDrawnAt = now;
}

function draw() {
  drawScheduled = false;
  for (const card of dirty) render(card);
  dirty.clear();
  const now = performance.now();
  for (const v of views.values())
    if (now - v.plotDrawnAt >= 100 || v.plotChanged) { drawPlot(v, now); v.plotChanged = false; }
  document.getElementById('none').hidden = [...model.values()].some((m) => m.present);
}

function markDirty(card) {
  dirty.add(card);
  if (!drawScheduled) { drawScheduled = true; requestAnimationFrame(draw); }
}

function onFrame(frame) {
  const now = performance.now();
  const wall = Date.now();
  for (const c of frame.cards) {
    c.receivedWall = wall;
    model.set(c.card, c);
    const v = views.get(c.card);
    if (v && c.connected) {
      const last = v.samples[v.samples.length - 1];
      if (!last || last.a[0] !== c.ain[0] || last.a[1] !== c.ain[1]) {
        v.samples.push({t: now, a: [c.ain[0], c.ain[1]]});
        v.plotChanged = true;
      }
      while (v.samples.length > 1 && now - v.samples[1].t > PLOT_SECONDS * 1000) v.samples.shift();
    }
    markDirty(c.card);
  }
}

// Why the server refuses, in its words, or '' when it answers.
async function refusal() {
  try {
    const r = await fetch('/api/limits', {credentials: 'same-origin'});
    return r.ok ? '' : (await r.text()).trim();
  } catch (e) {
    return null;
  }
}

function connect() {
  if (events) events.close();
  events = new EventSource('/api/events');
  events.onopen = () => setServer('server connected');
  events.onmessage = (e) => onFrame(JSON.parse(e.data));
  events.onerror = async () => {
    const why = await refusal();
    if (why === null || why === '') setServer('server gone, reconnecting…', true);
    else setServer(why, true);
    // The browser retries by itself unless the answer was an error status.
    if (events.readyState === EventSource.CLOSED) setTimeout(connect, 1000);
    for (const [card, m] of model) { m.connected = false; markDirty(card); }
  };
}

async function start() {
  while (!limits) {
    try {
      const r = await fetch('/api/limits', {credentials: 'same-origin'});
      if (r.ok) limits = await r.json();
      else setServer((await r.text()).trim(), true);
    } catch (e) {
      setServer('server gone, reconnecting…', true);
    }
    if (!limits) await new Promise((done) => setTimeout(done, 1000));
  }
  connect();
  // The plots scroll even when nothing changes.
  setInterval(() => { if (views.size && !drawScheduled) { drawScheduled = true; requestAnimationFrame(draw); } }, 250);
}

start();
