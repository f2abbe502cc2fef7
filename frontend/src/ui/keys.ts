// Which page keys are the user's typing rather than a shortcut.

/** A key that goes to a text field, a number field or a list, not to the page's shortcuts. */
export const isTyping = (target: EventTarget | null) =>
  target instanceof HTMLElement && (target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName));
