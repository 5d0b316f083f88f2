// Settings importer: later
