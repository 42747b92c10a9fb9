// Page script library: trel-generic-patch-view.js. Placeholder until the library is written.

export {};
