// The command line of kez.
