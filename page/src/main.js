// Entry of the page script: wires the document's handlers.
