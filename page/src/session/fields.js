// Checks of the fields of incoming messages. A failed check is a fault of the
// sender: the action stops there and the dispatcher logs it.

export class MessageFieldError extends Error {}

/** The value when it is a user name (a non-empty string); throws otherwise. */
export function userName(value, field) {
  if (typeof value !== 'string' || value === '') throw new MessageFieldError(`${field} is not a user name`);
  return value;
}

export function userNames(value, field) {
  if (!Array.isArray(value)) throw new MessageFieldError(`${field} is not an array`);
  value.forEach((name, i) => userName(name, `${field}[${i}]`));
  return value;
}
