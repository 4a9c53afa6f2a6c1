// Background worker of the test extension: connects to the local service,
// asks the engine of its channel for its version, and writes what it
// receives to its console, where the browser test reads it.

const kChannel = "extension";
const kRequest = {
  id: "1",
  hostId: "h1",
  request: {objectId: "softphone", attrName: "version", verb: "get"},
};

function connect() {
  const socket = new WebSocket("ws://127.0.0.1:8083");
  socket.onopen = () => {
    console.log("hv-extension: open");
    socket.send(kChannel + "|" + JSON.stringify(kRequest));
  };
  socket.onmessage = (event) => console.log("hv-extension: received: " + event.data);
  // The service may not listen yet: try again shortly.
  socket.onclose = () => {
    console.log("hv-extension: closed");
    setTimeout(connect, 500);
  };
}

connect();
