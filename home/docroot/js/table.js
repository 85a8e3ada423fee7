// A table filled from a paged, sorted JSON list ({"records":[...],"totalRecords":N,"startIndex":N,
// "pageSize":N,"sort":"word","dir":"asc|desc"}): column heads that sort, and pages to go through.
import { h, clear, say } from './dom.js';

/**
 * columns: [{ key, label, sort (the word the server sorts by, or none), num, words (short words of
 * ours, never broken inside as names from outside may be), cell(row) -> node or text }].
 * load(params) gives the answer for {startindex, results, sort, dir} and the table's other params.
 */
// A token longer than this (a 255-character name) is broken where its column ends; shorter ones, the
// names and words a column is sized to, stay whole.
const LONG = /\S{33}/;

export class DataTable {
  constructor(container, { columns, load, pageSize = 15, sort, dir = 'desc', caption, empty = 'Nothing to show.', rowKey }) {
    Object.assign(this, { columns, load, pageSize, sort, dir, empty, rowKey });
    this.start = 0;
    this.params = {};
    this.message = h('p', { class: 'message error', role: 'alert' });
    this.body = h('tbody');
    this.heads = columns.map((c) => this.head(c));
    this.headRow = h('tr', {}, this.heads);
    this.table = h('table', { class: 'stack' }, caption ? h('caption', {}, caption) : null, h('thead', {}, this.headRow), this.body);
    this.info = h('span', { class: 'info', 'aria-live': 'polite' });
    this.prev = h('button', { type: 'button', class: 'secondary', on: { click: () => this.page(-1) } }, 'Previous');
    this.next = h('button', { type: 'button', class: 'secondary', on: { click: () => this.page(1) } }, 'Next');
    this.pager = h('div', { class: 'pager' }, this.prev, this.info, this.next);
    clear(container).append(this.message, h('div', { class: 'table-wrap' }, this.table), this.pager);
  }

  /** Shows these columns from the next rows on: for a column that the answer itself allows. */
  setColumns(columns) {
    if (columns.length === this.columns.length && columns.every((c, i) => c === this.columns[i])) return;
    this.columns = columns;
    this.heads = columns.map((c) => this.head(c));
    this.headRow.replaceChildren(...this.heads);
  }

  head(column) {
    const th = h('th', { scope: 'col', class: column.num ? 'num' : null });
    if (!column.sort) {
      th.textContent = column.label;
      return th;
    }
    th.append(h('button', { type: 'button', class: 'sort', on: { click: () => this.sortBy(column.sort) } }, column.label));
    th.dataset.sort = column.sort;
    return th;
  }

  sortBy(word) {
    this.dir = this.sort === word && this.dir === 'asc' ? 'desc' : 'asc';
    this.sort = word;
    this.start = 0;
    return this.refresh();
  }

  page(step) {
    this.start = Math.max(0, this.start + step * this.pageSize);
    return this.refresh();
  }

  /** Loads with the given extra params (filters), from the first page. */
  filter(params) {
    this.params = params;
    this.start = 0;
    return this.refresh();
  }

  async refresh() {
    const query = { ...this.params, startindex: this.start, results: this.pageSize };
    if (this.sort) Object.assign(query, { sort: this.sort, dir: this.dir });
    this.table.setAttribute('aria-busy', 'true');
    try {
      const answer = await this.load(query);
      say(this.message, '');
      this.show(answer ?? {});
    } catch (e) {
      say(this.message, e.message);
      clear(this.body);
      this.pager.hidden = true;
    } finally {
      this.table.removeAttribute('aria-busy');
    }
  }

  show(answer) {
    const rows = answer.records ?? [];
    if (answer.sort) this.sort = answer.sort;
    if (answer.dir) this.dir = answer.dir;
    for (const th of this.heads) {
      if (th.dataset.sort === this.sort) th.setAttribute('aria-sort', this.dir === 'asc' ? 'ascending' : 'descending');
      else th.removeAttribute('aria-sort');
    }
    clear(this.body);
    for (const row of rows) {
      const tr = h('tr', { dataset: this.rowKey ? { key: String(this.rowKey(row)) } : {} });
      for (const c of this.columns) {
        const value = c.cell ? c.cell(row) : row[c.key];
        const td = h('td', { class: c.num ? 'num' : c.words ? 'words' : null, dataset: { label: c.label } }, value ?? '');
        if (!c.num && !c.words && LONG.test(td.textContent)) td.classList.add('long');
        tr.append(td);
      }
      this.body.append(tr);
    }
    if (!rows.length) this.body.append(h('tr', {}, h('td', { colspan: this.columns.length, class: 'muted' }, this.empty)));
    const total = Number(answer.totalRecords ?? rows.length);
    const from = rows.length ? Number(answer.startIndex ?? this.start) + 1 : 0;
    this.info.textContent = `${from}–${from ? from + rows.length - 1 : 0} of ${total}`;
    this.prev.disabled = this.start <= 0;
    this.next.disabled = this.start + rows.length >= total;
    this.pager.hidden = total <= this.pageSize && this.start === 0;
  }
}

/** Names in the order a reader looks them up: by letter, case and accents aside. */
export const compareNames = (a, b) => String(a ?? '').localeCompare(String(b ?? ''), undefined, { sensitivity: 'base' });

/** The records sorted by their names (key, "name" by default), as the host lists are. */
export const sortedByName = (records, key = 'name') => [...(records ?? [])].sort((a, b) => compareNames(a[key], b[key]));

/**
 * A loader for DataTable over a list the server gives whole: sorts by the column's key (keys: sort word
 * to the row's field) and cuts out the page, answering as a paged list would.
 */
export function localPages(fetchAll, keys) {
  return async ({ startindex = 0, results = 15, sort, dir = 'asc' }) => {
    const rows = [...(await fetchAll())];
    const key = keys[sort];
    if (key) {
      const sign = dir === 'desc' ? -1 : 1;
      const compare = (a, b) => (typeof a === 'number' && typeof b === 'number' ? a - b : compareNames(a, b));
      rows.sort((a, b) => sign * compare(a[key], b[key]));
    }
    return { records: rows.slice(startindex, startindex + results), totalRecords: rows.length, startIndex: startindex, sort, dir };
  };
}
