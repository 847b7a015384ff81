// The one interface store of the page, wired to the real command client, events and toasts.
import { api } from "../bridge/commands";
import { on_agent_event, on_auth_expired } from "../bridge/events";
import { page_t } from "../i18n/current";
import { toast_error, toast_message } from "../shell/toasts";
import { useSelector } from "./container";
import { create_app_store, type AppState } from "./app_store";

export const { store: appStore, actions } = create_app_store({
  api,
  showError: toast_error,
  showMessage: toast_message,
  t: page_t,
  onAgentEvent: on_agent_event,
  onAuthExpired: on_auth_expired,
  now: () => Date.now(),
});

export const useApp = <S>(selector: (state: AppState) => S): S => useSelector(appStore, selector);
