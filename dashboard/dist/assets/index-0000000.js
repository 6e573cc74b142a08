document.getElementById("root").textContent = "Corvantide";
