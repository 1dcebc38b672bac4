// Alerts: the entry points the settings effects call. They do nothing until the alerts' own
// work replaces this module.
export function refreshAlertToolbar() {}
export function silenceAlarm() {}
