-- Slideshows and lobby displays: the columns the live-queue snapshot reads so far.

-- A paired lobby display; Online is kept up to date by the display relay.
CREATE TABLE IF NOT EXISTS SlideShowClients (
  id BIGINT NOT NULL AUTO_INCREMENT,
  FoodbankID BIGINT NOT NULL,
  Online INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_slideshowclients_foodbank (FoodbankID, Online)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
