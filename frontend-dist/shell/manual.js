// User manual and onboarding: the entry point the About screen calls. It does nothing until
// the manual's own work replaces this module.
export function startOnboarding() {}
