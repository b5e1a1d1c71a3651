// Entry of the client library (filled in with the start-up sequence).
