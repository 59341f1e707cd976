-- Reads nothing and answers nothing: it sleeps until it is killed.
while true do
  sleep(1000)
end
