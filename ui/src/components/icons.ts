// The interface's line icons, each kept once drawn. An icon's drawing depends only on its props, plain
// values, yet drawing it builds its SVG element tree in script anew; the screens around a conversation
// (the header, the composer and its pickers, the session rows) are drawn again on every switch, and their
// icons' trees were a third of what a switch left for the collector. Kept, an icon is drawn again only
// when its size, label or class change.
import { memo } from "./memo";
import * as lucide from "lucide-preact";

export type { LucideIcon } from "lucide-preact";

const kept = (icon: lucide.LucideIcon) => memo(icon) as unknown as lucide.LucideIcon;
export const Activity = /* @__PURE__ */ kept(lucide.Activity);
export const AlertTriangle = /* @__PURE__ */ kept(lucide.AlertTriangle);
export const ArrowDown = /* @__PURE__ */ kept(lucide.ArrowDown);
export const ArrowLeft = /* @__PURE__ */ kept(lucide.ArrowLeft);
export const ArrowLeftRight = /* @__PURE__ */ kept(lucide.ArrowLeftRight);
export const ArrowUp = /* @__PURE__ */ kept(lucide.ArrowUp);
export const AudioLines = /* @__PURE__ */ kept(lucide.AudioLines);
export const Bot = /* @__PURE__ */ kept(lucide.Bot);
export const Brain = /* @__PURE__ */ kept(lucide.Brain);
export const Calendar = /* @__PURE__ */ kept(lucide.Calendar);
export const CalendarClock = /* @__PURE__ */ kept(lucide.CalendarClock);
export const Check = /* @__PURE__ */ kept(lucide.Check);
export const ChevronDown = /* @__PURE__ */ kept(lucide.ChevronDown);
export const ChevronUp = /* @__PURE__ */ kept(lucide.ChevronUp);
export const Circle = /* @__PURE__ */ kept(lucide.Circle);
export const Cloud = /* @__PURE__ */ kept(lucide.Cloud);
export const Copy = /* @__PURE__ */ kept(lucide.Copy);
export const FileText = /* @__PURE__ */ kept(lucide.FileText);
export const Film = /* @__PURE__ */ kept(lucide.Film);
export const Folder = /* @__PURE__ */ kept(lucide.Folder);
export const FolderOpen = /* @__PURE__ */ kept(lucide.FolderOpen);
export const Gamepad2 = /* @__PURE__ */ kept(lucide.Gamepad2);
export const Globe = /* @__PURE__ */ kept(lucide.Globe);
export const GripVertical = /* @__PURE__ */ kept(lucide.GripVertical);
export const Hash = /* @__PURE__ */ kept(lucide.Hash);
export const Image = /* @__PURE__ */ kept(lucide.Image);
export const KeyRound = /* @__PURE__ */ kept(lucide.KeyRound);
export const Laptop = /* @__PURE__ */ kept(lucide.Laptop);
export const Link = /* @__PURE__ */ kept(lucide.Link);
export const LogIn = /* @__PURE__ */ kept(lucide.LogIn);
export const Mail = /* @__PURE__ */ kept(lucide.Mail);
export const MessageCircle = /* @__PURE__ */ kept(lucide.MessageCircle);
export const MessageSquare = /* @__PURE__ */ kept(lucide.MessageSquare);
export const Monitor = /* @__PURE__ */ kept(lucide.Monitor);
export const MonitorSmartphone = /* @__PURE__ */ kept(lucide.MonitorSmartphone);
export const PanelRightClose = /* @__PURE__ */ kept(lucide.PanelRightClose);
export const PanelRightOpen = /* @__PURE__ */ kept(lucide.PanelRightOpen);
export const Pencil = /* @__PURE__ */ kept(lucide.Pencil);
export const Play = /* @__PURE__ */ kept(lucide.Play);
export const Plus = /* @__PURE__ */ kept(lucide.Plus);
export const RefreshCw = /* @__PURE__ */ kept(lucide.RefreshCw);
export const Search = /* @__PURE__ */ kept(lucide.Search);
export const Send = /* @__PURE__ */ kept(lucide.Send);
export const Settings = /* @__PURE__ */ kept(lucide.Settings);
export const Shield = /* @__PURE__ */ kept(lucide.Shield);
export const ShieldCheck = /* @__PURE__ */ kept(lucide.ShieldCheck);
export const Sparkles = /* @__PURE__ */ kept(lucide.Sparkles);
export const Square = /* @__PURE__ */ kept(lucide.Square);
export const SquareTerminal = /* @__PURE__ */ kept(lucide.SquareTerminal);
export const Terminal = /* @__PURE__ */ kept(lucide.Terminal);
export const Trash2 = /* @__PURE__ */ kept(lucide.Trash2);
export const TriangleExclamationPoint = /* @__PURE__ */ kept(lucide.TriangleExclamationPoint);
export const X = /* @__PURE__ */ kept(lucide.X);
