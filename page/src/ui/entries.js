// Entries created per user carry ids formed from the user name. A name can
// spell an id the page already uses (the user "list" gets "user-list", the
// user "text-general" gets "ch-text-general"), so an entry is only taken from
// its own list, never from wherever the id happens to appear first.

/**
 * The child of the list `listId` whose id is `id`, or null.
 * @param {string} listId
 * @param {string} id
 */
export function findEntry(listId, id) {
  const list = document.getElementById(listId);
  if (!list) return null;
  const hit = document.getElementById(id);
  if (!hit) return null;
  if (hit.parentElement === list) return hit;
  for (const child of list.children) if (child.id === id) return child;
  return null;
}
