// Thai catalogue. Its texts are not translated yet: every section is empty, so each key
// shows its English text until the translation is filled in with the same keys and placeholders.
import type { Catalogue } from "../catalogue";

export const app: Catalogue = {};
export const nav: Catalogue = {};
export const origin: Catalogue = {};
export const engine: Catalogue = {};
export const mode: Catalogue = {};
export const chat: Catalogue = {};
export const memory: Catalogue = {};
export const skills: Catalogue = {};
export const schedules: Catalogue = {};
export const weekday: Catalogue = {};
export const bots: Catalogue = {};
export const messengers: Catalogue = {};
export const settings: Catalogue = {};
export const account: Catalogue = {};
export const errors: Catalogue = {};
export const common: Catalogue = {};
export const mcp: Catalogue = {};
export const setup: Catalogue = {};
export const provider: Catalogue = {};
export const tools: Catalogue = {};
export const cloud: Catalogue = {};
export const agents: Catalogue = {};
export const monitor: Catalogue = {};
export const details: Catalogue = {};
export const orb: Catalogue = {};

const catalogue: Catalogue = {
  app, nav, origin, engine, mode, chat, memory, skills, schedules, weekday, bots, messengers, settings, account, errors, common, mcp, setup, provider, tools, cloud, agents, monitor, details, orb,
};

export default catalogue;
