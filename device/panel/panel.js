// The front panel's page: a layout fetched once, then frames as server-sent
// events. Everything shown goes in through textContent or a canvas, never as
// markup.
"use strict";

const HISTORY = 150;  // frames of analog inputs kept for the plot
const COLORS = ["#1e88e5", "#e53935", "#43a047", "#fb8c00", "#8e24aa", "#00acc1", "#6d4c41",
                "#3949ab", "#c0ca33", "#d81b60", "#546e7a", "#00897b", "#f4511e", "#5e35b1"];
const views = new Map();

function el(tag, props, text) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (k === "class") e.className = v;
    else if (k.startsWith("data-")) e.setAttribute(k, v);
    else e[k] = v;
  }
  if (text !== undefined) e.textContent = text;
  return e;
}

function box(parent, title) {
  const b = el("div", {class: "box"});
  b.append(el("h3", {}, title));
  parent.append(b);
  return b;
}

function fmt(v, type) {
  if (v === null || v === undefined) return "";
  if (typeof v === "string") return v;
  if (type === "FLOAT32") return String(parseFloat(v.toPrecision(6)));
  return String(v);
}

async function post(path, body) {
  const r = await fetch(path, {method: "POST", headers: {"Content-Type": "application/json"},
                               body: JSON.stringify(body), credentials: "same-origin"});
  let answer = {};
  try { answer = await r.json(); } catch (e) { answer = {ok: false, error: r.statusText}; }
  return answer;
}

function canvas(parent, height, id) {
  const c = el("canvas", {id: id, height: height});
  parent.append(c);
  return c;
}

function fitCanvas(c) {
  const w = Math.max(200, Math.round(c.clientWidth || 320));
  if (c.width !== w) c.width = w;
  return c.getContext("2d");
}

function buildDevice(d) {
  const s = d.serial;
  const v = {d: d, regs: new Map(), history: [], ain: [], frames: 0, lastCodes: ""};
  const sec = el("section", {class: "device", id: "dev-" + s});
  const h = el("h2", {});
  h.append(el("span", {}, d.model + " " + s + " "));
  v.state = el("span", {class: "state", id: "state-" + s}, "…");
  h.append(v.state);
  sec.append(h);
  v.msg = el("div", {class: "msg", id: "msg-" + s});
  sec.append(v.msg);
  const grid = el("div", {class: "grid"});
  sec.append(grid);

  const st = box(grid, "Device");
  v.status = el("table", {id: "status-" + s});
  st.append(v.status);

  const fb = box(grid, "Faults");
  const act = async (words) => {
    const a = await post("/api/control", {serial: s, command: words});
    v.msg.textContent = a.ok ? "" : (a.reply || a.error || "refused");
  };
  for (const name of ["unplug", "replug", "reboot"]) {
    const b = el("button", {id: name + "-" + s}, name);
    b.addEventListener("click", () => act([name]));
    fb.append(b);
  }
  fb.append(el("br"));
  const withNumber = (name, label, placeholder) => {
    const input = el("input", {class: "edit", id: name + "-arg-" + s, placeholder: placeholder});
    const b = el("button", {id: name + "-" + s}, label);
    b.addEventListener("click", () => act([name, input.value.trim()]));
    fb.append(b, input, el("br"));
  };
  withNumber("latency", "latency", "ms");
  withNumber("drop", "drop", "replies");
  withNumber("stall-stream", "stall stream", "ms");
  const line = el("select", {id: "edge-line-" + s});
  for (const l of d.bench.lines) if (l.installed) line.append(el("option", {value: l.name}, l.name));
  const level = el("select", {id: "edge-level-" + s});
  level.append(el("option", {value: "1"}, "high"), el("option", {value: "0"}, "low"));
  const eb = el("button", {id: "edge-" + s}, "edge");
  eb.addEventListener("click", () => act(["edge", line.value, level.value]));
  fb.append(eb, line, level);

  const bb = box(grid, "Bench");
  v.bench = canvas(bb, 240, "bench-" + s);

  const ab = box(grid, "Analog inputs");
  v.ainPlot = canvas(ab, 200, "ain-plot-" + s);

  const sb = box(grid, "Stream");
  v.streamPlot = canvas(sb, 200, "stream-plot-" + s);
  v.streamInfo = el("div", {id: "stream-info-" + s});
  sb.append(v.streamInfo);

  const tb = box(grid, "Trace");
  v.trace = el("pre", {class: "trace", id: "trace-" + s}, "");
  tb.append(v.trace);

  const rb = box(sec, "Registers");
  const regs = el("div", {class: "regs"});
  rb.append(regs);
  const groups = new Map();
  d.registers.forEach((r, i) => {
    if (!groups.has(r.group)) {
      const det = el("details", {open: r.group === "ain" || r.group === "dac"});
      det.append(el("summary", {}, r.group));
      const t = el("table", {});
      det.append(t);
      regs.append(det);
      groups.set(r.group, t);
    }
    const tr = el("tr", {});
    tr.append(el("th", {}, r.name));
    const cell = el("td", {class: "v", id: "v-" + s + "-" + r.name}, r.live ? "" : "—");
    tr.append(cell);
    const edit = el("td", {});
    if (r.access.includes("W")) {
      const input = el("input", {class: "edit", id: "e-" + s + "-" + r.name,
                                 placeholder: r.range ? r.range[0] + " to " + r.range[1] : r.type});
      input.addEventListener("keydown", async (ev) => {
        if (ev.key !== "Enter") return;
        const text = input.value.trim();
        const value = r.type === "STRING" ? text : Number(text);
        if (r.type !== "STRING" && (text === "" || !Number.isFinite(value))) {
          input.classList.add("bad");
          return;
        }
        const a = await post("/api/write", {serial: s, name: r.name, value: value});
        input.classList.toggle("bad", !a.ok);
        v.msg.textContent = a.ok ? "" : r.name + ": " + a.error;
        input.dataset.result = a.ok ? "ok" : "refused";
      });
      edit.append(input);
    }
    tr.append(edit);
    groups.get(r.group).append(tr);
    v.regs.set(r.name, {index: i, cell: cell, reg: r});
    const m = /^AIN(\d+)$/.exec(r.name);
    if (m && Number(m[1]) < 14) v.ain.push({name: r.name, index: i});
  });
  document.getElementById("devices").append(sec);
  return v;
}

function statusRows(v, s) {
  const rows = [];
  rows.push(["model", s.model + " (product " + s.product_id + ")"]);
  for (const [k, at] of Object.entries(s.endpoints)) rows.push([k, at]);
  for (const [k, i] of Object.entries(s.interfaces)) {
    let t = i.powered ? "powered" : "off";
    if ("address" in i) t += ", address " + (i.address || "none");
    if ("status" in i) t += ", " + (i.status || "?") + (i.associated ? " (associated)" : "");
    rows.push([k + " interface", t]);
  }
  const c = s.connections;
  rows.push(["connections", "usb " + c.usb + ", ethernet " + c.ethernet + ", wifi " + c.wifi +
                            ", stream " + c.stream]);
  const st = s.stream;
  rows.push(["stream", st.state + (st.rate !== undefined ?
    " at " + fmt(st.rate, "FLOAT32") + " scans/s, backlog " + st.backlog + ", skipped " +
    st.skipped + ", " + st.scans + " scans of " + (st.scan_list || []).join(" ") : "")]);
  rows.push(["script", (s.script.running ? "running" : "stopped") +
                       (s.script.source_bytes !== undefined ? ", source " + s.script.source_bytes +
                        " bytes" : "")]);
  const f = s.faults;
  rows.push(["faults", "latency " + f.latency_ms + " ms, drop " + f.drop + ", stall-stream " +
                       (f.stall_stream_ms > 0 ? f.stall_stream_ms + " ms" : "off") + ", trace " +
                       (f.trace || "off")]);
  const t = v.status;
  while (t.rows.length < rows.length) {
    const tr = t.insertRow();
    tr.append(el("th"), el("td"));
  }
  rows.forEach(([k, val], i) => {
    const cells = t.rows[i].children;
    if (cells[0].textContent !== k) cells[0].textContent = k;
    if (cells[1].textContent !== val) cells[1].textContent = val;
  });
}

function value(v, frame, name) {
  const r = v.regs.get(name);
  return r ? frame.values[r.index] : null;
}

function drawBench(v, frame) {
  const ctx = fitCanvas(v.bench);
  const W = v.bench.width, H = v.bench.height;
  ctx.clearRect(0, 0, W, H);
  ctx.font = "11px sans-serif";
  ctx.textBaseline = "middle";
  const analog = v.d.bench.analog;
  // DACs on the left, the inputs they feed on the right.
  const rowsA = Math.max(2, analog.length);
  const yA = (i, n) => 14 + i * Math.min(20, (110 - 14) / Math.max(1, n - 1));
  const srcs = ["DAC0", "DAC1"];
  srcs.forEach((n, i) => {
    const y = yA(i, 2);
    ctx.fillStyle = "#e3f2fd"; ctx.fillRect(6, y - 8, 110, 16);
    ctx.fillStyle = "#222";
    ctx.fillText(n + " " + fmt(value(v, frame, n), "FLOAT32") + " V", 10, y);
  });
  analog.forEach((w, i) => {
    const y = yA(i, rowsA);
    const ys = yA(srcs.indexOf(w.from), 2);
    ctx.strokeStyle = "#1e88e5"; ctx.lineWidth = 2;
    ctx.beginPath(); ctx.moveTo(116, ys); ctx.bezierCurveTo(W / 2, ys, W / 2, y, W - 150, y);
    ctx.stroke();
    ctx.fillStyle = "#e8f5e9"; ctx.fillRect(W - 150, y - 8, 144, 16);
    ctx.fillStyle = "#222";
    ctx.fillText(w.to + " " + fmt(value(v, frame, w.to), "FLOAT32") + " V", W - 146, y);
  });
  if (!analog.length) { ctx.fillStyle = "#888"; ctx.fillText("no DAC wired to an input", 130, 30); }
  // Digital lines in a row, the nets they share drawn as arcs below.
  const lines = v.d.bench.lines.filter((l) => l.installed);
  const state = value(v, frame, "DIO_STATE");
  const step = (W - 20) / Math.max(1, lines.length);
  const xOf = new Map();
  lines.forEach((l, i) => xOf.set(l.line, 10 + step * (i + 0.5)));
  const y0 = 150;
  lines.forEach((l) => {
    const x = xOf.get(l.line);
    const high = state !== null && typeof state === "number" && ((state >> l.line) & 1) === 1;
    ctx.fillStyle = high ? "#43a047" : "#b0bec5";
    ctx.beginPath(); ctx.arc(x, y0, Math.min(7, step / 2 - 1), 0, 2 * Math.PI); ctx.fill();
    ctx.save(); ctx.translate(x, y0 - 12); ctx.rotate(-Math.PI / 3);
    ctx.fillStyle = "#222"; ctx.fillText(l.name, 0, 0); ctx.restore();
  });
  v.d.bench.nets.forEach((net, k) => {
    const xs = net.filter((l) => xOf.has(l)).map((l) => xOf.get(l));
    ctx.strokeStyle = COLORS[k % COLORS.length]; ctx.lineWidth = 2;
    for (let i = 1; i < xs.length; ++i) {
      const a = xs[i - 1], b = xs[i], depth = 14 + 6 * (k % 4);
      ctx.beginPath(); ctx.moveTo(a, y0 + 8);
      ctx.bezierCurveTo(a, y0 + 8 + depth, b, y0 + 8 + depth, b, y0 + 8); ctx.stroke();
    }
  });
  ctx.fillStyle = "#555";
  ctx.fillText("digital lines: green high; arcs join lines that share a net", 10, H - 10);
}

function drawSeries(c, series, lo, hi, labels) {
  const ctx = fitCanvas(c);
  const W = c.width, H = c.height;
  ctx.clearRect(0, 0, W, H);
  ctx.strokeStyle = "#eceff1"; ctx.lineWidth = 1;
  for (let i = 1; i < 4; ++i) {
    ctx.beginPath(); ctx.moveTo(0, H * i / 4); ctx.lineTo(W, H * i / 4); ctx.stroke();
  }
  const y = (val) => H - 4 - (H - 8) * (val - lo) / (hi - lo);
  series.forEach((pts, k) => {
    if (pts.length < 2) return;
    ctx.strokeStyle = COLORS[k % COLORS.length]; ctx.lineWidth = 1.5;
    ctx.beginPath();
    pts.forEach((p, i) => {
      const x = 40 + (W - 44) * i / (pts.length - 1);
      if (i) ctx.lineTo(x, y(p)); else ctx.moveTo(x, y(p));
    });
    ctx.stroke();
  });
  ctx.fillStyle = "#555"; ctx.font = "10px sans-serif"; ctx.textBaseline = "middle";
  ctx.fillText(fmt(hi, "FLOAT32"), 2, 8); ctx.fillText(fmt(lo, "FLOAT32"), 2, H - 8);
  labels.forEach((l, k) => {
    ctx.fillStyle = COLORS[k % COLORS.length];
    ctx.fillText(l, 44 + (k % 7) * 54, 10 + 12 * Math.floor(k / 7));
  });
}

function drawAin(v, frame) {
  v.history.push(v.ain.map((a) => frame.values[a.index]));
  if (v.history.length > HISTORY) v.history.shift();
  const series = v.ain.map((a, k) => v.history.map((h) => (typeof h[k] === "number" ? h[k] : 0)));
  let lo = Infinity, hi = -Infinity;
  for (const s of series) for (const p of s) { lo = Math.min(lo, p); hi = Math.max(hi, p); }
  if (!(hi - lo > 0.1)) { const m = (hi + lo) / 2 || 0; lo = m - 0.05; hi = m + 0.05; }
  drawSeries(v.ainPlot, series, lo, hi, v.ain.map((a) => a.name));
}

function drawStream(v, dev) {
  const st = dev.status.stream;
  const sps = dev.scans.samples_per_scan, codes = dev.scans.codes;
  v.streamPlot.dataset.scans = st.scans || 0;
  v.streamInfo.textContent = st.state === "idle" ? "no stream runs" :
    st.state + ": " + (st.scan_list || []).join(", ") + " (codes, " + codes.length / Math.max(1, sps) +
    " of the newest scans)";
  const key = codes.length + ":" + codes.slice(-sps * 4).join(",") + ":" + st.scans;
  if (key === v.lastCodes) return;
  v.lastCodes = key;
  v.frames += 1;
  v.streamPlot.dataset.frames = v.frames;
  const series = [];
  for (let k = 0; k < sps; ++k) {
    const pts = [];
    for (let i = k; i < codes.length; i += sps) pts.push(codes[i]);
    series.push(pts);
  }
  drawSeries(v.streamPlot, series, 0, 65535, (st.scan_list || []).map(String));
}

function update(dev) {
  const v = views.get(dev.serial);
  if (!v) return;
  const s = dev.status;
  v.state.textContent = s.state;
  v.state.className = "state " + s.state;
  statusRows(v, s);
  for (const [, r] of v.regs) {
    if (!r.reg.live) continue;
    const text = fmt(dev.values[r.index], r.reg.type);
    if (r.cell.textContent !== text) r.cell.textContent = text;
  }
  drawBench(v, dev);
  drawAin(v, dev);
  drawStream(v, dev);
  const trace = dev.trace.length ? dev.trace.join("\n") :
    "no trace: start qvd-device with --trace FILE, or qvd-device control trace on FILE";
  if (v.trace.textContent !== trace) v.trace.textContent = trace;
}

async function start() {
  const link = document.getElementById("link");
  const r = await fetch("/api/layout", {credentials: "same-origin"});
  if (!r.ok) {
    link.textContent = "refused: open the address qvd-device printed";
    link.className = "link lost";
    return;
  }
  const layout = await r.json();
  for (const d of layout.devices) views.set(d.serial, buildDevice(d));
  const events = new EventSource("/events");
  events.addEventListener("message", (ev) => {
    const frame = JSON.parse(ev.data);
    for (const d of frame.devices) update(d);
    link.textContent = "live";
    link.className = "link live";
    document.body.dataset.frames = Number(document.body.dataset.frames || 0) + 1;
  });
  events.addEventListener("error", () => {
    link.textContent = "connection lost: trying again";
    link.className = "link lost";
  });
}

start();
