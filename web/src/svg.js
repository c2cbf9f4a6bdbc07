// Small helpers for building SVG with the DOM (texts always go in as text, never as markup).

const NS = 'http://www.w3.org/2000/svg';

export function el(name, attributes = {}, parent = null) {
  const node = document.createElementNS(NS, name);
  for (const [k, v] of Object.entries(attributes)) node.setAttribute(k, String(v));
  if (parent) parent.appendChild(node);
  return node;
}

export function text(parent, content, attributes = {}) {
  const node = el('text', attributes, parent);
  node.textContent = content;
  return node;
}

export function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
}
