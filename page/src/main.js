// Entry of the page script: wires the document's handlers and resumes a saved session.
import { startPage } from './life/start.js';
import { wireCallControls } from './calls/controls.js';
import { wireScreenControls } from './screen/controls.js';
import { wireSettings } from './settings/dialog.js';

wireCallControls();
wireScreenControls();
wireSettings();
startPage();
