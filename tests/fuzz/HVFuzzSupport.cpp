// The libraries a fuzz target calls, gathered into one shared object.
