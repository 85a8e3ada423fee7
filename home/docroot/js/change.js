// One change by POST from a button: asked first where it cannot be undone, its outcome said in a
// message element, the view refreshed after it.
import { post } from './api.js';
import { say } from './dom.js';

/** true when the change was made; question: asked first (no: nothing done); done: the text then. */
export async function change(messageEl, path, params, { question, done = 'Saved.', after } = {}) {
  if (question && !window.confirm(question)) return false;
  try {
    await post(path, params);
    say(messageEl, done, 'ok');
    await after?.();
    return true;
  } catch (e) {
    say(messageEl, e.message);
    return false;
  }
}
