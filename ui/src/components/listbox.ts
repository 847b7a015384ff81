// Keys of a drop-down list (a listbox or a menu): how a key pressed on the list's button opens it and
// which row it starts on, and what a key pressed in the open list does. Pure, so every picker shares
// one set of rules: arrows move and wrap, Home and End jump, Enter or Space picks, Escape and Tab close.

export type ListAction =
  | { kind: "move"; index: number }
  | { kind: "pick"; index: number }
  | { kind: "close"; refocus: boolean }
  | { kind: "none" };

// The row a key on the closed list's button opens the list on, or null when the key does not open it.
// Arrow Up starts from the end; the others from the chosen row, else the first.
export function open_key(key: string, chosen: number, count: number): number | null {
  if (count === 0) return null;
  if (key === "ArrowUp") return count - 1;
  if (key === "ArrowDown" || key === "Enter" || key === " ") return chosen >= 0 && chosen < count ? chosen : 0;
  return null;
}

export function list_key(key: string, index: number, count: number): ListAction {
  if (count === 0) return key === "Escape" || key === "Tab" ? { kind: "close", refocus: key === "Escape" } : { kind: "none" };
  switch (key) {
    case "ArrowDown":
      return { kind: "move", index: (index + 1) % count };
    case "ArrowUp":
      return { kind: "move", index: (index - 1 + count) % count };
    case "Home":
      return { kind: "move", index: 0 };
    case "End":
      return { kind: "move", index: count - 1 };
    case "Enter":
    case " ":
      return { kind: "pick", index };
    case "Escape":
      return { kind: "close", refocus: true };
    case "Tab":
      // Tab leaves the list the usual way: the focus moves on, so it is not sent back.
      return { kind: "close", refocus: false };
    default:
      return { kind: "none" };
  }
}
