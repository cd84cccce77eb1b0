// The line's page: every figure arrives on the event stream (/events) and is put into the page as text.
// Nothing from the server is ever read as markup.
"use strict";

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function percent(share) {
  return share === null || share === undefined ? "–" : (Number(share) * 100).toFixed(1) + " %";
}

function clock(iso) {
  if (!iso) return "–";
  const d = new Date(iso);
  return isNaN(d) ? String(iso) : d.toLocaleTimeString();
}

function count(label, value, className) {
  const box = el("div", className, label);
  box.appendChild(el("span", "value", value));
  return box;
}

function tile(s) {
  const t = el("article", "tile " + (s.online ? "online" : "offline"));
  t.dataset.station = s.station;
  t.appendChild(el("h2", "name", s.station));
  t.appendChild(el("div", "status", s.online ? "online" : "offline"));
  const counts = el("div", "counts");
  counts.appendChild(count("Passed today", s.passed, "passed"));
  counts.appendChild(count("Failed today", s.failed, "failed"));
  counts.appendChild(count("Units / hour", s.units_per_hour, "uph"));
  counts.appendChild(count("First-pass yield", percent(s.first_pass_yield), "fpy"));
  counts.appendChild(count("Lease left", s.lease_left, "lease"));
  counts.appendChild(count("Already programmed", s.already_programmed, "already"));
  t.appendChild(counts);
  const ports = el("ul", "ports");
  for (const p of Array.isArray(s.ports) ? s.ports : []) {
    const port = p && typeof p === "object" ? p : {};
    ports.appendChild(el("li", "port", String(port.port ?? "?") + ": " + String(port.state ?? "?")));
  }
  t.appendChild(ports);
  const last = s.last_unit;
  t.appendChild(el("div", "last" + (last && last.result !== "ok" ? " failed-result" : ""),
    last ? "Last: " + (last.node_id ?? "no NODE ID") + " " + last.result + " at " + clock(last.at) : "No unit yet"));
  return t;
}

function show(line) {
  const banner = document.getElementById("banner");
  if (line.database && !line.database.reachable) {
    banner.textContent = "The database cannot be reached (" + (line.database.error || "no answer") +
      "); the figures below are from " + clock(line.as_of) + ". This clears by itself when it answers.";
    banner.hidden = false;
  } else {
    banner.hidden = true;
    banner.textContent = "";
  }
  const today = line.today || {};
  document.getElementById("today-passed").textContent = today.passed ?? "–";
  document.getElementById("today-failed").textContent = today.failed ?? "–";
  document.getElementById("today-yield").textContent = percent(today.yield);
  document.getElementById("today-fpy").textContent = percent(today.first_pass_yield);
  document.getElementById("today-uph").textContent = today.units_per_hour ?? "–";
  const ranges = document.getElementById("ranges");
  ranges.replaceChildren(...(line.ranges || []).map(r => {
    const box = el("div", "range figure");
    box.appendChild(el("span", "label", "Range " + r.name + " (" + r.first + "–" + r.last + ")"));
    box.appendChild(el("span", "value", r.ids_left + " IDs left"));
    return box;
  }));
  document.getElementById("stations").replaceChildren(...(line.stations || []).map(tile));
  const failures = line.failures || [];
  document.getElementById("failures").replaceChildren(...(failures.length
    ? failures.map(f => el("li", "failure", f.cause + ": " + f.units))
    : [el("li", "none", "None today")]));
  document.getElementById("as-of").textContent = clock(line.as_of);
}

let source = null;
function listen() {
  source = new EventSource("/events");
  source.addEventListener("line", e => show(JSON.parse(e.data)));
  source.addEventListener("as_of", e => { document.getElementById("as-of").textContent = clock(e.data); });
  source.onerror = () => {
    const banner = document.getElementById("banner");
    banner.textContent = "The dashboard server cannot be reached; trying again.";
    banner.hidden = false;
    if (source.readyState === EventSource.CLOSED) {
      // Refused (too many live pages) or gone: the browser gives up on its own, so try again later.
      source.close();
      setTimeout(listen, 5000);
    }
  };
}
listen();
