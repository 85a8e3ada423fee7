// Forms made from a list of fields: labels tied to inputs, required marks, hints, and the server's check
// text shown beside the field it names ("hostname: require a value."). Passwords are never filled in:
// a stored secret shows as "set (leave empty to keep)".
import { h, say } from './dom.js';

let counter = 0;

/** The option of a stored value that the page has no word for. */
export const unknownOption = (value) => h('option', { value, title: `${value} (unknown to this page)` }, `${value} (unknown)`);

/**
 * fields: [{ name, label, type (text, password, number, email, select, checkbox, textarea, hidden),
 * required, options [[value, label]], hint, secret (a value is stored), maxlength, min (a number's least), value, multiple }].
 * onSubmit(FormData) is awaited; what it raises is shown at its field (the one its message names, or its
 * `field`) or above the buttons.
 */
export class Form {
  constructor(container, { fields, submitLabel = 'Save', onSubmit, extraButtons = [], legend }) {
    this.fields = new Map();
    this.onSubmit = onSubmit;
    this.message = h('p', { class: 'message', role: 'status' });
    const id = `form-${++counter}`;
    const inner = fields.map((f) => this.field(f, id));
    this.submitButton = h('button', { type: 'submit' }, submitLabel);
    this.form = h('form', { class: 'form', novalidate: true, on: { submit: (e) => this.submit(e) } },
      legend ? h('fieldset', {}, h('legend', {}, legend), inner) : inner,
      h('p', { class: 'hint' }, h('span', { class: 'req', 'aria-hidden': 'true' }, '*'), ' marks a required field.'),
      this.message,
      h('div', { class: 'actions' }, this.submitButton, extraButtons));
    container.append(this.form);
  }

  field(f, formId) {
    const id = `${formId}-${f.name}`;
    const errorId = `${id}-error`;
    const hintText = f.type === 'password' && f.secret ? 'set (leave empty to keep)' : f.hint;
    const hint = hintText ? h('span', { class: 'hint', id: `${id}-hint` }, hintText) : null;
    const error = h('span', { class: 'field-error', id: errorId });
    const describedBy = [hint ? `${id}-hint` : null, errorId].filter(Boolean).join(' ');
    const common = { id, name: f.name, required: f.required && !(f.type === 'password' && f.secret), 'aria-describedby': describedBy, maxlength: f.maxlength, min: f.min };
    let input;
    if (f.type === 'hidden') {
      input = h('input', { type: 'hidden', name: f.name, value: f.value ?? '' });
      this.fields.set(f.name, { input, error: null, wrap: null });
      return input;
    }
    if (f.type === 'select') {
      input = h('select', { ...common, multiple: f.multiple }, (f.options ?? []).map(([value, label]) => h('option', { value }, label)));
      this.setValue(input, f.value);
    } else if (f.type === 'textarea') {
      input = h('textarea', common);
      input.value = f.value ?? '';
    } else if (f.type === 'checkbox') {
      input = h('input', { ...common, type: 'checkbox', value: f.checkedValue ?? '1' });
      input.checked = Boolean(f.value && f.value !== '0');
    } else {
      input = h('input', { ...common, type: f.type ?? 'text', autocomplete: f.autocomplete ?? (f.type === 'password' ? 'new-password' : undefined) });
      if (f.type !== 'password') input.value = f.value ?? '';
    }
    const mark = common.required ? [' ', h('span', { class: 'req', 'aria-hidden': 'true' }, '*')] : [];
    const label = h('label', { for: id }, f.label, mark);
    const wrap = f.type === 'checkbox'
      ? h('div', { class: 'field check' }, input, label, hint, error)
      : h('div', { class: 'field' }, label, input, hint, error);
    this.fields.set(f.name, { input, error, wrap });
    return wrap;
  }

  setValue(input, value) {
    if (input.tagName === 'SELECT') {
      // A stored value that no option names is kept, shown for what it is: saved unchanged, it stays.
      const stored = (Array.isArray(value) ? value : [value]).filter((v) => v !== undefined && v !== null && v !== '').map(String);
      for (const v of stored) if (![...input.options].some((o) => o.value === v)) input.append(unknownOption(v));
    }
    if (input.tagName === 'SELECT' && input.multiple) {
      const chosen = new Set((Array.isArray(value) ? value : [value]).map(String));
      for (const o of input.options) o.selected = chosen.has(o.value);
    } else if (input.type === 'checkbox') {
      input.checked = Boolean(value && value !== '0');
    } else if (input.type !== 'password') {
      input.value = value ?? '';
    }
  }

  /** Fills the fields from an object (passwords excepted). */
  fill(values) {
    for (const [name, { input }] of this.fields) if (name in values) this.setValue(input, values[name]);
  }

  data() {
    const data = new FormData(this.form);
    // An unchecked box still says so: the server reads its absence as "keep".
    for (const [name, { input }] of this.fields) if (input.type === 'checkbox' && !input.checked) data.set(name, '0');
    return data;
  }

  clearErrors() {
    for (const { input, error } of this.fields.values()) {
      if (!error) continue;
      error.textContent = '';
      input.removeAttribute('aria-invalid');
    }
    say(this.message, '');
  }

  /** The check text beside the field it names (or the field given), else above the buttons. */
  showError(message, fieldName) {
    // The kind of a check's exception ("ServletException: ") says nothing to the person at the form.
    const text = String(message).replace(/^\w+Exception: /, '');
    const name = fieldName ?? /^([\w.-]+):/.exec(text)?.[1];
    const field = name && this.fields.get(name);
    if (field?.error) {
      field.error.textContent = text;
      field.input.setAttribute('aria-invalid', 'true');
      field.input.focus();
    }
    say(this.message, text, 'error');
  }

  async submit(event) {
    event.preventDefault();
    this.clearErrors();
    for (const [name, { input, error }] of this.fields) {
      if (error && input.required && !input.value.trim()) {
        this.showError(`${name}: require a value.`);
        return;
      }
      // A number below its least would not be stored: say so rather than answer "Saved.".
      if (error && input.type === 'number' && input.min !== '' && input.value.trim() !== '' && !(Number(input.value) >= Number(input.min))) {
        this.showError(`${name}: must be a number of at least ${input.min}.`);
        return;
      }
    }
    this.submitButton.disabled = true;
    try {
      const done = await this.onSubmit(this.data());
      say(this.message, done ?? 'Saved.', 'ok');
      for (const { input } of this.fields.values()) if (input.type === 'password') input.value = '';
    } catch (e) {
      this.showError(e.message, e.field);
    } finally {
      this.submitButton.disabled = false;
    }
  }
}
