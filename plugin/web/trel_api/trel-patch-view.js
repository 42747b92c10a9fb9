// Page script library: trel-patch-view.js. Placeholder until the library is written.

export {};
