// The platform tells of a new tab; the script asks the platform for the tab's title.
kuv.tabs.onCreated.addListener((tab) => {
  kuv.tabs.get(tab.id).then(
    (got) => console.log('new tab:', got.title),
    (err) => console.log('no tab:', err.code, err.message),
  );
});

// A listener that fails: the platform gets the failure as the answer to its event.
kuv.tabs.onRemoved.addListener(() => {
  throw new Error('not ready for that');
});
