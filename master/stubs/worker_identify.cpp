// Emptied: the worker, the explicit identification and the statistics have
// their own files now.
