// One NODE ID's traceability page: everything the pool knows of it, as text.
"use strict";

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function pairs(list, object) {
  list.replaceChildren();
  for (const [key, value] of Object.entries(object || {})) {
    list.appendChild(el("dt", null, key));
    list.appendChild(el("dd", null, value === null ? "–" : typeof value === "object" ? JSON.stringify(value) : value));
  }
}

const id = decodeURIComponent(location.pathname.replace(/^\/unit\/?/, ""));
document.getElementById("unit-id").textContent = id;
document.getElementById("search-id").value = id;
fetch("/api/unit/" + encodeURIComponent(id)).then(r => r.json().then(body => ({status: r.status, body})))
  .then(({status, body}) => {
    const banner = document.getElementById("banner");
    if (status !== 200) {
      banner.textContent = body.error || "The pool knows no unit with this NODE ID.";
      banner.hidden = false;
      return;
    }
    const unit = body.unit || {};
    const record = unit.record || {};
    const hooks = (body.records || []).filter(r => r.type === "hook").map(r => r.record);
    pairs(document.getElementById("facts"), {
      "NODE ID": body.node_id, "state": unit.state, "station": unit.station, "port": unit.port,
      "operator": unit.operator, "batch": unit.batch, "attempt": unit.attempt,
      "reserved": unit.reserved_at, "result at": unit.result_at, "result": record.result,
      "hook": hooks.length ? hooks[hooks.length - 1].result : "–",
    });
    pairs(document.getElementById("params"), record.params);
    document.getElementById("records").replaceChildren(...(body.records || []).map(r =>
      el("li", null, r.received + " " + r.station + " #" + r.seq + " " + r.type + " " + JSON.stringify(r.record))));
  })
  .catch(e => {
    const banner = document.getElementById("banner");
    banner.textContent = "The dashboard server cannot be reached: " + e;
    banner.hidden = false;
  });
