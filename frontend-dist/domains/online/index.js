// Online services: the layer object the shell calls (contract in core/domains.js). Every member
// does nothing until the layer's own work fills it.
import { stubLayer } from '../../core/domains.js';

export default stubLayer('online', {}, {
  extras: ['wireCommunityCameraDialog'],
  asyncExtras: ['checkAnnouncementsAtBoot', 'reloadCommunityCameras'],
});
