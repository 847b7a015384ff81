// What is found in a list, found once for as long as the list is held: the page keeps a conversation's
// stored items as one array until they change, so opening the conversation again finds its answer here.
export function once_per_list<T, R>(find: (list: readonly T[]) => R): (list: readonly T[]) => R {
  const found = new WeakMap<readonly T[], R>();
  return (list) => {
    if (!found.has(list)) found.set(list, find(list));
    return found.get(list)!;
  };
}
