// Page script library: trel-piano-keyboard.js. Placeholder until the library is written.

export {};
