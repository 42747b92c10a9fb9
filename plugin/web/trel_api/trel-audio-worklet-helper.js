// Page script library: trel-audio-worklet-helper.js. Placeholder until the library is written.

export {};
