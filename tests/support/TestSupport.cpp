// Shared helpers for the test programs live in this folder.
