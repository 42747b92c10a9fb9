// Page script library: trel-midi-helpers.js. Placeholder until the library is written.

export {};
