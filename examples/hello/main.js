// kuv.console is also the global console; its lines go to the log.
kuv.console.log('hello: started');

// The runtime answers through promises.
kuv.runtime.getManifest().then((manifest) => {
  kuv.console.info(`hello: I am ${manifest.name} ${manifest.version}`);
});

// The timer functions are globals; arguments after the delay go to the callback.
setTimeout((seconds) => {
  kuv.console.log(`hello: ${seconds} second later`);
}, 1000, 1);

// Fired before the extension's scripts stop.
kuv.runtime.onDisable.addListener(() => {
  kuv.console.warn('hello: disabled, goodbye');
});
