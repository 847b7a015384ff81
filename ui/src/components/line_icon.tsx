// A few line icons of the icon set drawn by the style sheet (components.css): one element painted in the
// text colour through a mask of the same drawing. The items of a long conversation carry an icon or two
// each and running tools a spinner; as an SVG element tree an icon takes several elements and a dozen
// attributes to build, style and lay out, which made up a good part of opening a conversation. A plain
// function, not a component: the element needs no state of its own.
export type LineIconName = "check" | "copy" | "chevron-down" | "chevron-right" | "loader-circle";

export function line_icon(name: LineIconName, size: number, extra?: string) {
  return (
    <span
      class={extra ? `line-icon line-icon-${name} ${extra}` : `line-icon line-icon-${name}`}
      style={{ width: `${size}px`, height: `${size}px` }}
      aria-hidden="true"
    />
  );
}
