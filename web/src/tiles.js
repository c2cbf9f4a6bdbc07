// A tile of figures: its label over its value, in a <dl> of tiles.

// Adds a tile for `key` to the list and returns the element its value goes in; isText: the
// value is a text (an address), shown smaller than a number.
export function addTile(list, key, label, isText = false) {
  const box = document.createElement('div');
  box.className = 'tile';
  box.dataset.key = key;
  const dt = document.createElement('dt');
  dt.textContent = label;
  const dd = document.createElement('dd');
  dd.textContent = '–';
  if (isText) dd.className = 'text';
  box.append(dt, dd);
  list.appendChild(box);
  return dd;
}
