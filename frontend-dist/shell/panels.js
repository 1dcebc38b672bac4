// The shell's panel entry points that other modules call (filters, legend, toasts). They do
// nothing until the page installs the shell's own implementation at start.

const noop = () => {};

export let reapplyLayerFilters = noop;
export let rebuildLegend = noop;
export let toast = (message) => console.log('[toast]', message);
export let closeDetails = noop;
export let showDetails = noop;

export function installPanels(impl) {
  ({ reapplyLayerFilters = reapplyLayerFilters, rebuildLegend = rebuildLegend, toast = toast } = impl);
  closeDetails = impl.details?.close ?? closeDetails;
  showDetails = impl.details?.show ?? showDetails;
}

// Kept for the boot's calls; the shell wires these itself.
export const wireLayerClicks = noop;
export const wireMapClick = noop;
export const pollStatus = noop;
