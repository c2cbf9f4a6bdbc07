-- Tables of the tracker's catalogue, accounts and IPv4 location ranges, and the
-- procedure through which peers contribute locations. Safe to load again and again.
--
-- Text columns are NOT NULL with empty defaults so that every row maps onto the tracker's
-- records. No unique keys on the lookup columns: the tracker itself copes with several rows
-- for one file, group, policy, user or location.
--
-- Every table has a primary key, which a Galera cluster needs to apply a change to the same
-- row on every node (with wsrep_mode=REQUIRED_PRIMARY_KEY it refuses tables without one).
-- Where no column of the rows can be the key, it is an invisible `row_id`: SELECT * and
-- INSERT without a column list do not see it, so nothing that reads or writes the rows
-- changes. sql/primary-keys.sql adds these keys to a database made before them.

CREATE TABLE IF NOT EXISTS `media` (
  `row_id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT INVISIBLE,
  `url` VARCHAR(2048) NOT NULL DEFAULT '',
  `file_length` INT NOT NULL DEFAULT 0,
  `enc_type` VARCHAR(255) NOT NULL DEFAULT '',
  `id` VARCHAR(64) NOT NULL DEFAULT '',
  PRIMARY KEY (`row_id`),
  KEY `media_id` (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `groups` (
  `row_id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT INVISIBLE,
  `groupid` INT NOT NULL DEFAULT 0,
  `fileid` VARCHAR(64) NOT NULL DEFAULT '',
  PRIMARY KEY (`row_id`),
  KEY `groups_fileid` (`fileid`),
  KEY `groups_groupid` (`groupid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- groupid is assigned by the database when a policy is added without one. A table has one
-- auto-increment column only, so the key's second half is a UUID the server makes.
CREATE TABLE IF NOT EXISTS `policy` (
  `row_id` UUID NOT NULL DEFAULT UUID() INVISIBLE,
  `groupid` INT NOT NULL AUTO_INCREMENT,
  `groupname` VARCHAR(255) NOT NULL DEFAULT '',
  `subnet_address` VARCHAR(255) NOT NULL DEFAULT '*',
  `geolocation` TEXT NOT NULL,
  `start_time` VARCHAR(32) NOT NULL DEFAULT '*',
  `stop_time` VARCHAR(32) NOT NULL DEFAULT '*',
  PRIMARY KEY (`groupid`, `row_id`),
  KEY `policy_groupid` (`groupid`),
  KEY `policy_groupname` (`groupname`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- password holds "pbkdf2-sha256$ITERATIONS$SALTHEX$HASHHEX" (older rows may hold plain text).
CREATE TABLE IF NOT EXISTS `users` (
  `row_id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT INVISIBLE,
  `username` VARCHAR(255) NOT NULL DEFAULT '',
  `password` VARCHAR(255) NOT NULL DEFAULT '',
  `privilege_level` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`row_id`),
  KEY `users_username` (`username`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Address ranges (both ends inclusive). `iprange` mirrors [startipnum, endipnum] as a thin
-- rectangle on the x axis so that the spatial index finds the ranges containing an address
-- without scanning every range that starts below it (overlapping ranges included). Its default
-- and the triggers keep it in step, so plain inserts of the three range columns work.
-- No second index on this table: the server's row-id filter that would combine it with the
-- spatial index fails ("Update locks cannot be acquired ...") inside transactions.
CREATE TABLE IF NOT EXISTS `geo_city_lite_blocks` (
  `row_id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT INVISIBLE,
  `startipnum` INT UNSIGNED NOT NULL,
  `endipnum` INT UNSIGNED NOT NULL,
  `locid` INT NOT NULL,
  `iprange` POLYGON NOT NULL DEFAULT (Polygon(LineString(
    Point(`startipnum`, -1), Point(`endipnum`, -1), Point(`endipnum`, 1),
    Point(`startipnum`, 1), Point(`startipnum`, -1)))),
  PRIMARY KEY (`row_id`),
  SPATIAL INDEX `blocks_range` (`iprange`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Databases set up before that rule may still carry a start-address index.
ALTER TABLE `geo_city_lite_blocks` DROP INDEX IF EXISTS `blocks_start`;

-- country, region and city take the full 255 bytes a peer may send for each.
CREATE TABLE IF NOT EXISTS `geo_city_lite_loc` (
  `row_id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT INVISIBLE,
  `locid` INT NOT NULL,
  `country` VARCHAR(255) NOT NULL DEFAULT '',
  `region` VARCHAR(255) NOT NULL DEFAULT '',
  `city` VARCHAR(255) NOT NULL DEFAULT '',
  `postalcode` VARCHAR(64) NOT NULL DEFAULT '',
  `latitude` FLOAT NOT NULL DEFAULT 0,
  `longitude` FLOAT NOT NULL DEFAULT 0,
  `dmacode` VARCHAR(64) NOT NULL DEFAULT '',
  `areacode` VARCHAR(64) NOT NULL DEFAULT '',
  PRIMARY KEY (`row_id`),
  KEY `loc_locid` (`locid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Databases set up before the wider country column.
ALTER TABLE `geo_city_lite_loc` MODIFY `country` VARCHAR(255) NOT NULL DEFAULT '';

-- The location rows that UpdateIpGeoLocation made, with the single address each was made
-- for: such a row belongs to that one range alone, so a later contribution for the address
-- takes it over instead of leaving it behind. A location row that goes (an import empties
-- the table) takes its entry with it, so an entry never points at somebody else's row.
CREATE TABLE IF NOT EXISTS `geo_contributed_loc` (
  `locid` INT NOT NULL,
  `ipnum` INT UNSIGNED NOT NULL,
  PRIMARY KEY (`locid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

DELIMITER //

DROP TRIGGER IF EXISTS `geo_loc_delete`//
CREATE TRIGGER `geo_loc_delete` AFTER DELETE ON `geo_city_lite_loc`
FOR EACH ROW
BEGIN
  DELETE FROM `geo_contributed_loc` WHERE `locid` = OLD.`locid`;
END//

DROP TRIGGER IF EXISTS `geo_blocks_range_insert`//
CREATE TRIGGER `geo_blocks_range_insert` BEFORE INSERT ON `geo_city_lite_blocks`
FOR EACH ROW
BEGIN
  SET NEW.`iprange` = Polygon(LineString(
    Point(NEW.`startipnum`, -1), Point(NEW.`endipnum`, -1), Point(NEW.`endipnum`, 1),
    Point(NEW.`startipnum`, 1), Point(NEW.`startipnum`, -1)));
END//

DROP TRIGGER IF EXISTS `geo_blocks_range_update`//
CREATE TRIGGER `geo_blocks_range_update` BEFORE UPDATE ON `geo_city_lite_blocks`
FOR EACH ROW
BEGIN
  SET NEW.`iprange` = Polygon(LineString(
    Point(NEW.`startipnum`, -1), Point(NEW.`endipnum`, -1), Point(NEW.`endipnum`, 1),
    Point(NEW.`startipnum`, 1), Point(NEW.`startipnum`, -1)));
END//

-- Files one address as its own range with a new location (city, region, country, latitude,
-- longitude). Every range that contains the address is split around it, so ranges that did
-- not overlap before still do not, and the address then resolves to exactly this location.
-- Calling it again for the same address rewrites the location row the earlier call made, so
-- repeated calls leave the tables the same size.
DROP PROCEDURE IF EXISTS `UpdateIpGeoLocation`//
CREATE PROCEDURE `UpdateIpGeoLocation`(
  IN `ipnum` INT UNSIGNED,
  IN `p_city` VARCHAR(255),
  IN `p_region` VARCHAR(255),
  IN `p_country` VARCHAR(255),
  IN `p_latitude` FLOAT,
  IN `p_longitude` FLOAT)
MODIFIES SQL DATA
BEGIN
  DECLARE `newloc` INT DEFAULT NULL;
  DECLARE EXIT HANDLER FOR SQLEXCEPTION
  BEGIN
    ROLLBACK;
    RESIGNAL;
  END;

  START TRANSACTION;
  -- The location an earlier call made for exactly this address, if its range is still there.
  SELECT b.`locid` INTO `newloc` FROM `geo_city_lite_blocks` b
    JOIN `geo_contributed_loc` c ON c.`locid` = b.`locid` AND c.`ipnum` = `ipnum`
    WHERE MBRContains(b.`iprange`, Point(`ipnum`, 0))
      AND b.`startipnum` = `ipnum` AND b.`endipnum` = `ipnum`
    LIMIT 1 FOR UPDATE;

  -- The parts above and below the address of every range that contains it.
  INSERT INTO `geo_city_lite_blocks` (`startipnum`, `endipnum`, `locid`)
    SELECT `ipnum` + 1, `endipnum`, `locid` FROM `geo_city_lite_blocks`
    WHERE MBRContains(`iprange`, Point(`ipnum`, 0))
      AND `startipnum` <= `ipnum` AND `ipnum` < `endipnum`;
  INSERT INTO `geo_city_lite_blocks` (`startipnum`, `endipnum`, `locid`)
    SELECT `startipnum`, `ipnum` - 1, `locid` FROM `geo_city_lite_blocks`
    WHERE MBRContains(`iprange`, Point(`ipnum`, 0))
      AND `startipnum` < `ipnum` AND `ipnum` <= `endipnum`;
  DELETE FROM `geo_city_lite_blocks`
    WHERE MBRContains(`iprange`, Point(`ipnum`, 0))
      AND `startipnum` <= `ipnum` AND `ipnum` <= `endipnum`;

  IF `newloc` IS NULL THEN
    SELECT COALESCE(MAX(`locid`), 0) + 1 INTO `newloc` FROM `geo_city_lite_loc` FOR UPDATE;
    INSERT INTO `geo_city_lite_loc` (`locid`, `country`, `region`, `city`, `latitude`, `longitude`)
      VALUES (`newloc`, COALESCE(`p_country`, ''), COALESCE(`p_region`, ''),
              COALESCE(`p_city`, ''), COALESCE(`p_latitude`, 0), COALESCE(`p_longitude`, 0));
    INSERT INTO `geo_contributed_loc` (`locid`, `ipnum`) VALUES (`newloc`, `ipnum`);
  ELSE
    UPDATE `geo_city_lite_loc`
      SET `country` = COALESCE(`p_country`, ''), `region` = COALESCE(`p_region`, ''),
          `city` = COALESCE(`p_city`, ''), `postalcode` = '', `dmacode` = '', `areacode` = '',
          `latitude` = COALESCE(`p_latitude`, 0), `longitude` = COALESCE(`p_longitude`, 0)
      WHERE `locid` = `newloc`;
  END IF;
  INSERT INTO `geo_city_lite_blocks` (`startipnum`, `endipnum`, `locid`)
    VALUES (`ipnum`, `ipnum`, `newloc`);
  COMMIT;
END//

DELIMITER ;
