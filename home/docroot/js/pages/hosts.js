import { $ } from '../dom.js';
import { hostTable } from '../hosts.js';

const table = hostTable($('#hosts'), { pageSize: 25 });
$('#filter').addEventListener('submit', (e) => {
  e.preventDefault();
  const data = new FormData(e.target);
  table.filter({ hostpattern: data.get('hostpattern'), led: data.getAll('led') });
});
